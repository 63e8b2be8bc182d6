#include "backends/http/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "runloop/run_loop.h"
#include "util/files.h"

namespace quivra::backends::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool EqualsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Wakes a transfer or a back-off wait when the call's context is cancelled. The context may fire
// after the waiter unregistered, so the multi handle is cleared under the lock before it is reused.
// A transfer on a run loop and a back-off wait are woken through `wake`.
struct RetryingClient::CancelSignal {
  std::mutex mu;
  CURLM* multi = nullptr;
  bool fired = false;
  runloop::Event wake;

  void Fire() {
    {
      std::lock_guard lock(mu);
      fired = true;
      if (multi) curl_multi_wakeup(multi);
    }
    wake.Notify();
  }
  bool Fired() {
    std::lock_guard lock(mu);
    return fired;
  }
};

namespace {

using CancelSignal = RetryingClient::CancelSignal;

// One per call (not per attempt): its attempts and back-off waits share the signal.
class CancelRegistration {
 public:
  explicit CancelRegistration(const Context& ctx) : ctx_(ctx), signal_(std::make_shared<CancelSignal>()) {
    std::weak_ptr<CancelSignal> weak = signal_;
    id_ = ctx_.OnCancel([weak] {
      if (auto s = weak.lock()) s->Fire();
    });
  }
  ~CancelRegistration() {
    ctx_.Unregister(id_);
    std::lock_guard lock(signal_->mu);
    signal_->multi = nullptr;
  }
  CancelSignal& signal() { return *signal_; }

  // Sleeps for `d` unless the context ends first; false when it did. A fiber gives its thread back.
  bool Sleep(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    bool pastDeadline = false;
    if (auto dl = ctx_.Deadline(); dl && *dl < until) {
      until = *dl;
      pastDeadline = true;
    }
    // A wake-up left from an earlier transfer is not a cancellation: wait again.
    while (!signal_->Fired() && signal_->wake.WaitUntil(until)) {
    }
    return !pastDeadline && !signal_->Fired() && !ctx_.Cancelled();
  }

 private:
  Context ctx_;
  std::shared_ptr<CancelSignal> signal_;
  uint64_t id_ = 0;
};

struct Transfer {
  Response response;
  const Context* ctx = nullptr;
  const TransferLimits* limits = nullptr;
  const Request* req = nullptr;
  CURL* easy = nullptr;
  bool headersDone = false;
  uint64_t received = 0;  // body bytes after decoding, kept or streamed
  // A streaming reader said it has what it needs, at this time.
  bool readerDone = false;
  std::chrono::steady_clock::time_point readerDoneAt;
  // Why the transfer was stopped from a callback; empty when it was not.
  std::string stopped;
};

constexpr uint64_t kRatioCheckFrom = 1ull << 20;

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const uint64_t total = t->received + len;
  if (total > t->limits->maxBodyBytes) {
    t->stopped = "the answer exceeds the limit of " + std::to_string(t->limits->maxBodyBytes) + " bytes";
    return 0;  // stops the transfer
  }
  if (total >= kRatioCheckFrom && t->limits->maxDecompressionRatio > 0) {
    curl_off_t received = 0;
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    if (received > 0 && total / static_cast<uint64_t>(received) > t->limits->maxDecompressionRatio) {
      t->stopped = "the compressed answer inflates more than " + std::to_string(t->limits->maxDecompressionRatio) +
                   " times";
      return 0;
    }
  }
  t->received = total;
  if (t->req->onBody) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      if (t->readerDone) {
        // Past the answer the reader wanted: drained so the connection stays usable.
        return std::chrono::steady_clock::now() - t->readerDoneAt > t->req->readerGrace ? 0 : len;
      }
      if (!t->req->onBody(std::string_view(data, len), t->response.headers)) {
        t->readerDone = true;
        t->readerDoneAt = std::chrono::steady_clock::now();
        return t->req->readerGrace.count() > 0 ? len : 0;
      }
      return len;
    }
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (interim, redirect or final): start over.
    t->response.headers = Headers();
    t->response.reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->response.reason = std::string(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string_view name = line.substr(0, colon);
  if (name.size() == 14 && EqualsFoldAscii(name, "content-length")) {
    // A declared length past the cap ends the transfer before any of the body is read.
    uint64_t declared = 0;
    bool digits = !value.empty() && value.size() <= 19;
    for (char c : value) {
      if (c < '0' || c > '9') digits = false;
      else declared = declared * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits && declared > t->limits->maxBodyBytes) {
      t->stopped = "the answer exceeds the limit of " + std::to_string(t->limits->maxBodyBytes) + " bytes";
      return 0;
    }
  }
  t->response.headers.Add(name, std::string(value));
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->readerDone && std::chrono::steady_clock::now() - t->readerDoneAt > t->req->readerGrace) return 1;
  return t->ctx->Cancelled() ? 1 : 0;
}

struct CurlPair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

constexpr long kLowSpeedSeconds = 30;
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);
// A call without a deadline (none of ours: every caller sets one) still never waits longer.
constexpr auto kRetryWaitWithoutDeadline = std::chrono::minutes(5);

bool IsRedirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// "scheme://host:port" with the port spelled out; empty when the URL cannot be read.
std::string Origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string h = host;
      for (char& c : h)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out = std::string(scheme) + "://" + h + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Idle pairs kept by the standard pool: enough for every script of a large sandbox pool to find a
// warm connection, so bursts do not close and reopen connections.
constexpr size_t kStandardIdlePairs = 128;

bool RetryableStatus(long s) {
  switch (s) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504: case 507: return true;
    default: return false;
  }
}

// Seconds or an HTTP date; nullopt when absent or unreadable.
std::optional<std::chrono::milliseconds> RetryAfter(const Response& r) {
  if (r.status != 429 && r.status != 503) return std::nullopt;
  std::string v = r.headers.Get("Retry-After");
  if (v.empty()) return std::nullopt;
  bool digits = std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    if (v.size() > 9) return std::chrono::milliseconds(999999999LL * 1000);
    return std::chrono::milliseconds(std::stoll(v) * 1000);
  }
  time_t when = curl_getdate(v.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  auto delta = std::chrono::system_clock::from_time_t(when) - std::chrono::system_clock::now();
  if (delta.count() < 0) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(delta);
}

// The request's URL as it may appear in an error: the password of user information and the value
// of a secret query parameter are hidden.
std::string RedactedUrl(const Request& r) {
  std::string url = r.url;
  auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    auto start = scheme + 3;
    auto end = url.find_first_of("/?#", start);
    auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at != std::string::npos && at > start) {
      auto colon = url.find(':', start);
      if (colon != std::string::npos && colon < at) url.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  if (!r.secretQueryParam.empty()) {
    auto q = url.find('?');
    if (q != std::string::npos) {
      std::string out = url.substr(0, q + 1);
      std::string_view rest(url);
      rest.remove_prefix(q + 1);
      bool first = true;
      while (true) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == r.secretQueryParam)
          out += std::string(pair.substr(0, eq)) + "=xxxxx";
        else
          out += pair;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
      url = out;
    }
  }
  return url;
}

}  // namespace

// Idle curl handle pairs. Each multi handle keeps the keep-alive connections of its transfers (at
// most `kConnectionsPerPair`, closed after 90 idle seconds), so a call reuses the connection an
// earlier call or script left; pairs are taken last-in first-out so the warm ones serve. The
// pairs of a pool share resolved names and TLS sessions (a connection cache cannot be shared
// safely between threads).
struct RetryingClient::HandlePool {
  static constexpr long kConnectionsPerPair = 4;

  explicit HandlePool(size_t cap) : cap_(cap) {
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~HandlePool() {
    for (auto& p : idle_) Destroy(p);
    if (share_) curl_share_cleanup(share_);
  }
  CurlPair Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CurlPair p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    CurlPair p{curl_multi_init(), curl_easy_init()};
    if (p.multi) curl_multi_setopt(p.multi, CURLMOPT_MAXCONNECTS, kConnectionsPerPair);
    return p;
  }
  void Release(CurlPair p) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < cap_) {
        idle_.push_back(p);
        return;
      }
    }
    Destroy(p);
  }
  static void Destroy(CurlPair p) {
    if (p.easy) curl_easy_cleanup(p.easy);
    if (p.multi) curl_multi_cleanup(p.multi);
  }
  CURLSH* share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HandlePool*>(user)->locks_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HandlePool*>(user)->locks_[Slot(data)].unlock();
  }
  static size_t Slot(curl_lock_data d) { return static_cast<size_t>(d) % kSlots; }
  static constexpr size_t kSlots = 8;

  std::mutex mu_;  // guards idle_
  std::vector<CurlPair> idle_;
  size_t cap_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kSlots];  // one per kind of shared curl data
};

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out)
    if (!IsTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  std::string n = CanonicalHeaderName(name);
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](auto& f) { return f.first == n; });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(n), std::move(value));
    return;
  }
  it->second = std::move(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](auto& f) { return f.first == n; }), fields_.end());
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderName(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  std::string n = CanonicalHeaderName(name);
  for (const auto& f : fields_)
    if (f.first == n) return f.second;
  return "";
}

bool Headers::Has(std::string_view name) const {
  std::string n = CanonicalHeaderName(name);
  for (const auto& f : fields_)
    if (f.first == n) return true;
  return false;
}

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemBio(const std::string& s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), &BIO_free);
}

}  // namespace

Result<TlsMaterial> LoadTlsMaterial(const std::string& certFile, const std::string& keyFile,
                                    const std::string& rootCaFile) {
  TlsMaterial m;
  auto cert = ReadFile(certFile);
  if (!cert) return cert.error();
  auto key = ReadFile(keyFile);
  if (!key) return key.error();
  m.certPem = std::move(*cert);
  m.keyPem = std::move(*key);

  auto certBio = MemBio(m.certPem);
  X509* x = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
  if (!x) return Error("failed to find any certificate in " + certFile);
  std::unique_ptr<X509, decltype(&X509_free)> xp(x, &X509_free);
  auto keyBio = MemBio(m.keyPem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  if (!k) return Error("failed to find any private key in " + keyFile);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> kp(k, &EVP_PKEY_free);
  if (X509_check_private_key(x, k) != 1) return Error("private key does not match public key");

  auto roots = ReadFile(rootCaFile);
  if (!roots) return roots.error();
  // Only blocks that hold a readable certificate become roots; anything else is skipped.
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = roots->find(begin, pos)) != std::string::npos) {
    size_t stop = roots->find(end, pos);
    if (stop == std::string::npos) break;
    std::string block = roots->substr(pos, stop + end.size() - pos) + "\n";
    pos = stop + end.size();
    auto bio = MemBio(block);
    X509* rc = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!rc) continue;
    X509_free(rc);
    m.rootsPem += block;
  }
  return m;
}

RetryingClient::RetryingClient(RetrySettings retry, std::optional<TlsMaterial> tls)
    : retry_(retry), tls_(std::move(tls)) {}

RetryingClient::~RetryingClient() = default;

std::shared_ptr<RetryingClient> RetryingClient::Standard(RetrySettings retry) {
  GlobalInit();
  // Every standard client has the same transport, so they share one pool of handles.
  static auto shared = std::make_shared<HandlePool>(kStandardIdlePairs);
  auto c = std::shared_ptr<RetryingClient>(new RetryingClient(retry, std::nullopt));
  c->handles_ = shared;
  return c;
}

std::shared_ptr<RetryingClient> RetryingClient::StandardOwnPool(RetrySettings retry, size_t idlePairs) {
  GlobalInit();
  auto c = std::shared_ptr<RetryingClient>(new RetryingClient(retry, std::nullopt));
  c->handles_ = std::make_shared<HandlePool>(idlePairs);
  return c;
}

std::shared_ptr<RetryingClient> RetryingClient::MutualTls(RetrySettings retry, TlsMaterial tls) {
  GlobalInit();
  auto c = std::shared_ptr<RetryingClient>(new RetryingClient(retry, std::move(tls)));
  c->handles_ = std::make_shared<HandlePool>(8);
  return c;
}

Result<Response> RetryingClient::attempt(const Request& req, bool* retryable, CancelSignal& cancel) const {
  *retryable = false;
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!ValidHeaderName(name)) return Error("invalid header field name " + name);
    if (!ValidHeaderValue(value)) return Error("invalid header field value for " + name);
  }
  if (tls_ && tls_->rootsPem.empty()) {
    *retryable = true;
    return Error("no root certificate authority to verify the server");
  }

  // On a run loop the transfer joins the loop's other transfers, and the fiber gives its thread
  // back meanwhile. Mutual-TLS clients keep their own handles and connections; streamed answers
  // call their reader on the waiting thread.
  const bool onLoop = runloop::OnFiber() && !tls_ && !req.onBody;
  CurlPair h{nullptr, nullptr};
  if (onLoop) {
    h.easy = runloop::TakeEasy();
    if (!h.easy) return Error("failed to create an HTTP transfer");
  } else {
    h = handles_->Acquire();
    if (!h.multi || !h.easy) {
      HandlePool::Destroy(h);
      return Error("failed to create an HTTP transfer");
    }
  }
  CURL* e = h.easy;
  curl_easy_reset(e);  // keeps the connection cache of the multi handle

  Transfer t;
  t.ctx = &req.ctx;
  t.limits = &req.limits;
  t.req = &req;
  t.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Do, which checks their origin; ".." segments are resolved here, as
  // any client does, never sent as they are.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (handles_->share()) curl_easy_setopt(e, CURLOPT_SHARE, handles_->share());
  if (auto dl = req.ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
    // A little past the deadline: the loop below sees the deadline first and names it.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count()) + 50));
  }
  // A connection that delivers less than a byte a second for this long is given up.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // On a loop a cancellation wakes the transfer's fiber, which takes it off the loop; elsewhere the
  // progress callback watches for it.
  if (!onLoop) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  }

  if (tls_) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_blob cert{const_cast<char*>(tls_->certPem.data()), tls_->certPem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls_->keyPem.data()), tls_->keyPem.size(), CURL_BLOB_COPY};
    curl_blob roots{const_cast<char*>(tls_->rootsPem.data()), tls_->rootsPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  }

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
    else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
  }

  curl_slist* list = nullptr;
  bool expect = false;
  for (const auto& [name, value] : req.headers.Fields()) {
    // Framing headers come from the transfer itself.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    if (name == "Expect") expect = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  CURLcode code = CURLE_OK;
  bool cancelled = false;
  if (onLoop) {
    auto done = runloop::Perform(e, cancel.wake, [&] { return cancel.Fired() || req.ctx.Cancelled(); });
    if (done) code = *done;
    else cancelled = true;
  } else {
    {
      std::lock_guard lock(cancel.mu);
      cancel.multi = h.multi;
    }
    curl_multi_add_handle(h.multi, e);
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      if (req.ctx.Cancelled()) {
        cancelled = true;
        break;
      }
      int timeout = 1000;
      if (auto dl = req.ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
      }
      if (t.readerDone) timeout = std::min(timeout, 20);
      curl_multi_poll(h.multi, nullptr, 0, timeout, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
    }
    curl_multi_remove_handle(h.multi, e);
    std::lock_guard lock(cancel.mu);
    cancel.multi = nullptr;
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (code == CURLE_OK && IsRedirect(t.response.status)) {
    char* location = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) t.response.location = location;
  }
  curl_slist_free_all(list);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  if (onLoop) runloop::GiveEasy(e);
  else handles_->Release(h);

  // Named only in errors: a call that succeeds does not build the redacted URL.
  auto target = [&req] { return req.method + " " + RedactedUrl(req); };
  if (!t.stopped.empty()) return Error(ErrorKind::kResourceExhausted, target() + ": " + t.stopped);
  if (t.readerDone) {
    // The reader has its answer; how the rest of the transfer ended does not matter.
    if (t.response.reason.empty()) t.response.reason = StatusText(t.response.status);
    return std::move(t.response);
  }
  if (cancelled || code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_OPERATION_TIMEDOUT || req.ctx.Cancelled()) {
    std::string why = req.ctx.Err();
    if (auto dl = req.ctx.Deadline(); why.empty() && dl && std::chrono::steady_clock::now() + kDeadlineSlack >= *dl)
      why = "context deadline exceeded";
    if (why.empty() && code == CURLE_OPERATION_TIMEDOUT) {
      // Only the low-speed guard times out without the context having ended.
      *retryable = true;
      return Error(ErrorKind::kUnavailable, target() + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(code)));
    }
    const bool late = why == "context deadline exceeded";
    return Error(late ? ErrorKind::kTimedOut : ErrorKind::kCancelled,
                 target() + ": " + (why.empty() ? "context canceled" : why));
  }
  if (code != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(code);
    // A URL or protocol the transport cannot use will not work on a second try either.
    *retryable = code != CURLE_UNSUPPORTED_PROTOCOL && code != CURLE_URL_MALFORMAT;
    return Error(*retryable ? ErrorKind::kUnavailable : ErrorKind::kInvalidInput, target() + ": " + msg);
  }
  if (t.response.reason.empty()) t.response.reason = StatusText(t.response.status);
  *retryable = RetryableStatus(t.response.status);
  return std::move(t.response);
}

std::chrono::milliseconds RetryWait(const RetrySettings& s, uint64_t n, const Response* response) {
  if (response) {
    if (auto after = RetryAfter(*response)) return *after;
  }
  auto w = s.waitMin;
  for (uint64_t i = 0; i < n && w < s.waitMax; ++i) w *= 2;
  return std::min(w, s.waitMax);
}

namespace {

// How a call whose context ended failed: its deadline passed, or it was cancelled.
ErrorKind EndedKind(const Context& ctx) {
  return ctx.Err() == "context deadline exceeded" ? ErrorKind::kTimedOut : ErrorKind::kCancelled;
}

}  // namespace

Result<Response> RetryingClient::Do(const Request& original) const {
  CancelRegistration waits(original.ctx);
  std::optional<Error> lastErr;
  uint64_t attempts = 0;
  int redirects = 0;
  std::optional<Request> redirected;  // the request after a redirect
  for (uint64_t n = 0;;) {
    const Request& req = redirected ? *redirected : original;
    bool retryable = false;
    auto r = attempt(req, &retryable, waits.signal());
    ++attempts;
    if (r.ok() && IsRedirect(r->status) && !r->location.empty()) {
      std::string from = Origin(req.url), to = Origin(r->location);
      const bool otherOrigin = from.empty() || from != to;
      if (otherOrigin && (!req.limits.followOtherOrigins || to.empty())) {
        return Error(req.method + " " + RedactedUrl(req) + ": a redirect to another origin (" +
                     (to.empty() ? "an unreadable URL" : to) + ") is not followed");
      }
      if (++redirects > req.limits.maxRedirects) {
        return Error(req.method + " " + RedactedUrl(req) + ": stopped after " +
                     std::to_string(req.limits.maxRedirects) + " redirects");
      }
      Request next = req;
      next.url = r->location;
      if (otherOrigin) {
        Headers kept;
        for (const auto& [name, value] : req.headers.Fields())
          if (name != "Authorization" && name != "Cookie" && name != "Proxy-Authorization") kept.Add(name, value);
        next.headers = std::move(kept);
      }
      // As browsers do: 303, and 301/302 after a POST, continue with a GET without a body.
      if (r->status == 303 || ((r->status == 301 || r->status == 302) && req.method == "POST")) {
        if (next.method != "HEAD") next.method = "GET";
        next.body.reset();
      }
      redirected = std::move(next);
      continue;
    }
    if (!retryable) return r;
    if (req.ctx.Cancelled()) return Error(EndedKind(req.ctx), req.method + " " + RedactedUrl(req) + ": " + req.ctx.Err());
    if (r.ok()) lastErr.reset();
    else lastErr = r.error();
    if (n >= retry_.maxRetries) {
      if (retry_.keepLastAnswer && r.ok()) return r;
      break;
    }
    auto wait = RetryWait(retry_, n, r.ok() ? &*r : nullptr);
    ++n;
    // A wait that would outlast the call is not begun: the caller learns at once.
    auto dl = req.ctx.Deadline();
    if (!dl) dl = std::chrono::steady_clock::now() + kRetryWaitWithoutDeadline;
    if (std::chrono::steady_clock::now() + wait >= *dl) {
      std::string msg = req.method + " " + RedactedUrl(req) + " giving up after " + std::to_string(attempts) +
                        " attempt(s): the wait before the next attempt (" +
                        std::to_string((wait.count() + 999) / 1000) + " s) goes past the call's deadline";
      if (lastErr) return Error(msg + ": " + lastErr->message(), *lastErr);
      return Error(ErrorKind::kUnavailable, msg);
    }
    if (!waits.Sleep(wait)) return Error(EndedKind(req.ctx), req.method + " " + RedactedUrl(req) + ": " + req.ctx.Err());
  }
  const Request& last = redirected ? *redirected : original;
  std::string msg = last.method + " " + RedactedUrl(last) + " giving up after " + std::to_string(attempts) +
                    " attempt(s)";
  if (lastErr) return Error(msg + ": " + lastErr->message(), *lastErr);
  return Error(ErrorKind::kUnavailable, msg);
}

ClientsPool& ClientsPool::Instance() {
  static ClientsPool* pool = new ClientsPool();  // lives until the process exits
  return *pool;
}

std::shared_ptr<RetryingClient> ClientsPool::Get(const std::string& host) const {
  std::shared_lock lock(lock_);
  auto it = clients_.find(host);
  return it == clients_.end() ? nullptr : it->second;
}

void ClientsPool::Set(const std::string& host, std::shared_ptr<RetryingClient> client) {
  std::unique_lock lock(lock_);
  clients_[host] = std::move(client);
}

std::string StatusText(long s) {
  static const std::map<long, const char*> kTexts = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  auto it = kTexts.find(s);
  return it == kTexts.end() ? "" : it->second;
}

}  // namespace quivra::backends::http
