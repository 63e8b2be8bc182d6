#pragma once
// The retrying HTTP client of the HTTP backend (libcurl underneath) and the process-wide pool of
// clients made for mutual TLS.
//
// A client is immutable after creation and safe for concurrent use. Clients with the standard
// transport share one pool of curl handles, so connections to an API are reused across calls and
// backends; a mutual-TLS client keeps handles of its own (its certificate belongs to it).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace quivra::backends::http {

// "content-type" -> "Content-Type": the first letter and every letter after "-" in upper case.
// Names holding bytes that are not header-token characters are kept as they are.
std::string CanonicalHeaderName(std::string_view name);

// Header fields in insertion order; names are stored in canonical form.
class Headers {
 public:
  // Replaces every value of the name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // The first value of the name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Bounds of one call's transfers; the defaults are stated in the README.
struct TransferLimits {
  // Bytes of an answer's body after decoding; the transfer stops once it is exceeded.
  uint64_t maxBodyBytes = 16ull << 20;
  // Decoded bytes per received byte of a compressed body, checked once 1 MiB has been decoded.
  uint64_t maxDecompressionRatio = 200;
  // Redirects followed within the origin of the request; other origins are never followed.
  int maxRedirects = 3;
  // Follow redirects to other origins too (for requests that carry no credentials, such as a
  // document fetch); "Authorization", "Cookie" and "Proxy-Authorization" are dropped on the way.
  bool followOtherOrigins = false;
};

struct Request {
  std::string method;
  std::string url;  // absolute and encoded
  std::optional<std::string> body;
  Headers headers;
  // Cancelling it, or its deadline passing, ends the transfer and the retries at once.
  Context ctx = Context::Background();
  TransferLimits limits;
  // Query parameter whose value is hidden in errors (an API key sent in the query).
  std::string secretQueryParam;
  // Streamed answers: the body of a 2xx answer is handed over piece by piece as it arrives instead
  // of being kept in the response (other answers keep theirs), with the answer's headers. Returning false says the reader
  // has what it needs: the transfer may then run to its own end for up to `readerGrace`, so that
  // its connection can be reused, and is ended after that; the call succeeds either way. The
  // body cap counts every piece.
  std::function<bool(std::string_view piece, const Headers& headers)> onBody;
  std::chrono::milliseconds readerGrace{0};
};

struct Response {
  long status = 0;
  std::string reason;  // "Not Found"
  Headers headers;
  std::string body;
  // For a redirect answer: the target, resolved against the request's URL.
  std::string location;
};

// PEM material of a client certificate and the roots that verify the server.
struct TlsMaterial {
  std::string certPem;   // certificate chain
  std::string keyPem;    // private key
  std::string rootsPem;  // only the certificate blocks of the roots file
};

// Loads and checks the client certificate, its key and the root authorities. File errors and
// key-pair mismatches are returned as they are.
Result<TlsMaterial> LoadTlsMaterial(const std::string& certFile, const std::string& keyFile,
                                    const std::string& rootCaFile);

struct RetrySettings {
  uint64_t maxRetries = 0;
  std::chrono::milliseconds waitMin{1000};  // wait before retry n: waitMin * 2^n ...
  std::chrono::milliseconds waitMax{5000};  // ... at most this (Retry-After is not bounded)
  // When the attempts are used up on a retryable status, return that answer instead of an error
  // (for callers that read the status themselves).
  bool keepLastAnswer = false;
};

// The wait before retry number n (from 0): waitMin * 2^n, at most waitMax; after a 429 or 503
// answer carrying "Retry-After" (seconds or an HTTP date), that delay. `response` is null after a
// transport error. The caller refuses a wait that would pass the call's deadline.
std::chrono::milliseconds RetryWait(const RetrySettings& s, uint64_t n, const Response* response);

class RetryingClient {
 public:
  // Proxy from the environment, connect time-out, keep-alive, HTTP/2 where the server offers it.
  static std::shared_ptr<RetryingClient> Standard(RetrySettings retry);
  // The standard transport with handles of its own (at most `idlePairs` kept idle), so that the
  // connections of one upstream server are kept and reused apart from everyone else's.
  static std::shared_ptr<RetryingClient> StandardOwnPool(RetrySettings retry, size_t idlePairs);
  // Only the TLS configuration: no proxy, no time-outs, HTTP/1.1.
  static std::shared_ptr<RetryingClient> MutualTls(RetrySettings retry, TlsMaterial tls);
  ~RetryingClient();

  // Sends the request, retrying transport errors and the statuses 408, 425, 429, 500, 502, 503,
  // 504 and 507. When the attempts are used up on one of those the response is dropped and the
  // error says that the request was given up. A wait before a retry that would pass the request
  // context's deadline ends the call at once. Redirects are followed only within the request's
  // origin (scheme, host and port), at most `limits.maxRedirects` times; a redirect elsewhere is
  // an error, so credentials never travel to another origin.
  // Error kinds: kResourceExhausted for an answer past `limits`, kTimedOut and kCancelled when the
  // context ended, kUnavailable when the server could not be reached or kept failing.
  Result<Response> Do(const Request& request) const;

  const RetrySettings& Retry() const { return retry_; }
  bool IsMutualTls() const { return tls_.has_value(); }

  struct HandlePool;
  struct CancelSignal;

 private:
  RetryingClient(RetrySettings retry, std::optional<TlsMaterial> tls);
  // One transfer; `cancel` is the call's cancellation signal, shared by its attempts.
  Result<Response> attempt(const Request& request, bool* retryable, CancelSignal& cancel) const;

  RetrySettings retry_;
  std::optional<TlsMaterial> tls_;
  std::shared_ptr<HandlePool> handles_;
};

// Host name -> mutual-TLS client, for the life of the process. Entries are never removed.
// Thread-safe: `lock_` is taken shared by Get and exclusive by Set.
class ClientsPool {
 public:
  static ClientsPool& Instance();
  std::shared_ptr<RetryingClient> Get(const std::string& host) const;
  void Set(const std::string& host, std::shared_ptr<RetryingClient> client);

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<RetryingClient>> clients_;
};

// The standard reason phrase of a status ("Not Found"), empty when unknown.
std::string StatusText(long status);

}  // namespace quivra::backends::http
