/*
 * Takes the process from its arguments to its exit code: parse the options, answer the
 * print-and-exit ones, merge flags into the configuration, import the sources, then serve until a
 * stop signal. The actual work is reached through the hooks in Subsystems, most of which are
 * tested before use so that they may be left empty. Signals are handled synchronously: Run blocks
 * them before it starts threads, and RunStartup and the final wait collect them with sigwait. With
 * -config-check the merged configuration goes to CheckConfiguration instead, and no server is
 * started.
 */
#include "app/run.h"

#include <pthread.h>
#include <signal.h>

#include <boost/url/parse.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/licenses.h"
#include "app/memory_limit.h"
#include "app/options.h"
#include "config/keys.h"
#include "observability/otlp_exporter.h"
#include "util/files.h"
#include "util/format.h"
#include "util/log.h"
#include "util/version.h"

namespace quivra::app {

namespace {
constexpr char kServerName[] = "Quivra";
constexpr char kMcpVersion[] = "2025-11-25";
constexpr int64_t kMiB = 1048576;

// The same set serves for blocking, unblocking and waiting, so a signal added here is handled
// consistently in all three.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Sent to the main thread when the start-up work has ended.
constexpr int kStartupDone = SIGUSR1;

// Runs the start-up work (imports, index) on a thread of its own while the main thread waits for
// it or for a stop signal, so that a stop signal ends a start-up held up by a slow source at once.
// False when a stop signal came first (the work is abandoned; the process is about to end).
bool RunStartup(const sigset_t& stopSignals, const std::function<void()>& work) {
  // sigwait needs its signals blocked, so the caller must have blocked both the stop signals and
  // kStartupDone before this runs.
  sigset_t waitSet = stopSignals;
  sigaddset(&waitSet, kStartupDone);
  pthread_t mainThread = pthread_self();
  // Shared ownership, because an abandoned worker may still set the flag after this function has
  // returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([&work, done, mainThread] {
    try {
      work();
    } catch (const std::exception& e) {
      log::Fatal("Start-up failed", {{"error", e.what()}});
    }
    // Stored before the signal is sent, so that the waiting thread finds it true when it wakes.
    done->store(true);
    pthread_kill(mainThread, kStartupDone);
  });
  for (;;) {
    int sig = 0;
    if (sigwait(&waitSet, &sig) != 0) continue;
    if (sig != kStartupDone) {
      // Destroying a joinable std::thread terminates the process. The work keeps running after
      // this, so the caller has to end the process rather than carry on.
      worker.detach();
      return false;
    }
    // A kStartupDone signal from elsewhere finds the flag still false, and the loop goes back to
    // waiting.
    if (done->load()) {
      worker.join();
      return true;
    }
  }
}

}  // namespace

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result is never empty.
std::vector<std::string> SplitAll(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Maps each path to its upper-cased method: "get:/customers" becomes Endpoints["/customers"] =
// "GET". An item that does not have exactly one colon is skipped without an error, which also
// covers the empty piece left by a trailing comma.
config::EndpointsFilter ParseEndpointsFilter(const std::string& list, bool exclude) {
  config::EndpointsFilter f;
  f.Exclude = exclude;
  for (const auto& item : SplitAll(list, ',')) {
    auto parts = SplitAll(item, ':');
    if (parts.size() != 2) continue;
    f.Endpoints[parts[1]] = ToUpper(parts[0]);
  }
  return f;
}

config::Config ConfigFromOptions(const std::string& hostname, const std::string& addr, uint64_t port) {
  config::Config c;
  c.HostName = hostname;
  c.Addr = addr;
  c.Port = port;
  // Applied last, once the three values from the command line are in place.
  config::ApplyDefaults(c);
  return c;
}

// Turns each -openapi-spec into an API entry of its own, with the shared flags copied into it.
// `taken` holds the namespaces already in use by the configuration file.
Result<std::vector<config::OpenApi>> OpenApisFromOptions(const Options& opt, const std::set<std::string>& taken) {
  std::vector<config::OpenApi> out;
  // Without a document the other openapi flags have no effect and are not checked against each
  // other.
  if (opt.openapiSpecs.empty()) return out;
  if (!opt.openapiEndpointsExclude.empty() && !opt.openapiEndpointsInclude.empty())
    return Error(ErrorKind::kInvalidInput,
                 "both --openapi-endpoints-exclude and --openapi-endpoints-include provided, only one of them is expected");
  if (opt.openapiSpecs.size() > 1) {
    // One API's server or credentials must never reach another API.
    struct Single {
      const char* flag;
      // Text flags count as set when non-empty, which also catches values from the environment.
      // The index has to ask Given(), because 0 is both its default and a valid choice.
      bool set;
    } singles[] = {
        {"-openapi-server", !opt.openapiServer.empty()},
        {"-openapi-server-index", opt.Given("openapi-server-index")},
        {"-openapi-server-var", !opt.openapiServerVars.empty()},
        {"-openapi-auth-token (or QUIVRA_OPENAPI_AUTH_TOKEN)", !opt.openapiAuthToken.empty()},
        {"-openapi-auth-user (or QUIVRA_OPENAPI_AUTH_USER)", !opt.openapiAuthUser.empty()},
        {"-openapi-auth-pass (or QUIVRA_OPENAPI_AUTH_PASS)", !opt.openapiAuthPass.empty()},
        {"-openapi-auth-api-key (or QUIVRA_OPENAPI_AUTH_API_KEY)", !opt.openapiAuthApiKey.empty()},
    };
    for (const auto& s : singles)
      if (s.set)
        return Error(ErrorKind::kInvalidInput,
                     std::string(s.flag) + " applies to a single document, but -openapi-spec is given " +
                         std::to_string(opt.openapiSpecs.size()) +
                         " times; list the documents under openApi.apis in the config file, each with its own settings");
  }
  std::string base = opt.openapiNamespace.empty() ? config::TextDefault("openApi.apis[].nameSpace") : opt.openapiNamespace;
  std::set<std::string> used = taken;
  for (size_t i = 0; i < opt.openapiSpecs.size(); ++i) {
    config::OpenApi api;
    if (!opt.openapiEndpointsExclude.empty()) api.Filter = ParseEndpointsFilter(opt.openapiEndpointsExclude, true);
    if (!opt.openapiEndpointsInclude.empty()) api.Filter = ParseEndpointsFilter(opt.openapiEndpointsInclude, false);
    api.FilePath = opt.openapiSpecs[i];
    // The first document takes the base name without looking at `used`; only the later ones search
    // for a free name.
    if (i == 0) {
      api.NameSpace = base;
    } else {
      // The suffix starts at the document's position, counted from 1. With base "sdk", three
      // documents and "sdk_2" taken, the second document skips to "sdk_3", and the third finds
      // that in use and becomes "sdk_4". The search ends because `used` is finite.
      for (size_t n = i + 1;; ++n) {
        api.NameSpace = base + "_" + std::to_string(n);
        if (!used.count(api.NameSpace)) break;
      }
    }
    used.insert(api.NameSpace);
    api.ServerName = opt.openapiServer;
    api.ServerVars = opt.openapiServerVars;
    api.ServerIndex = opt.openapiServerIndex;
    api.ApiAuthKey = opt.openapiAuthApiKey;
    api.ApiAuthToken = opt.openapiAuthToken;
    api.ApiAuthUser = opt.openapiAuthUser;
    api.ApiAuthPasswd = opt.openapiAuthPass;
    api.AllowDestructive = opt.openapiAllowDestructive;
    out.push_back(std::move(api));
  }
  return out;
}

namespace {

// -config-check: imports every source one by one so that each failing one is reported, builds
// the server without starting it, and answers 0 when nothing failed.
int CheckConfiguration(config::Config& conf, size_t fileApis, const Subsystems& subs) {
  std::vector<std::string> problems;
  size_t documents = 0, servers = 0;
  if (conf.OpenApiConf && subs.loadOpenApi) {
    // The loop puts one entry at a time into the configuration, so an error can be pinned to its
    // document. The full list is kept here and put back afterwards, because the server is built
    // from the same configuration.
    std::vector<config::OpenApi> apis = conf.OpenApiConf->Apis;
    for (size_t i = 0; i < apis.size(); ++i) {
      conf.OpenApiConf->Apis = {apis[i]};
      Status st = subs.loadOpenApi(conf);
      // File entries come first in the list: with two of them, index 1 is reported as
      // "openApi.apis[1]" and index 2 as "-openapi-spec".
      std::string where = i < fileApis ? "openApi.apis[" + std::to_string(i) + "]" : "-openapi-spec";
      if (!st) problems.push_back(where + " (" + apis[i].FilePath + "): " + st.error().message());
      else ++documents;
    }
    conf.OpenApiConf->Apis = std::move(apis);
  }
  if (conf.McpApiConf) {
    const auto& list = conf.McpApiConf->Servers;
    // One slot per server, sized before the threads start. Each thread writes only its own slot,
    // so no lock is needed, and the results are read after the joins.
    std::vector<Status> probed(list.size());
    if (subs.probeMcpServer) {
      // Every server at once: each has its own deadline.
      std::vector<std::thread> probes;
      for (size_t i = 0; i < list.size(); ++i)
        probes.emplace_back([&, i] {
          // An exception leaving a thread's function would terminate the process, so it is turned
          // into an ordinary probe failure.
          try {
            probed[i] = subs.probeMcpServer(list[i]);
          } catch (const std::exception& e) {
            probed[i] = Error(ErrorKind::kInternal, e.what());
          }
        });
      for (auto& t : probes) t.join();
    }
    // `list` refers to the vector inside the configuration, which is replaced below. From here on
    // the copy `all` is used, and it is also what gets restored.
    std::vector<config::McpServer> all = list, reachable;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!probed[i]) {
        problems.push_back("mcpApi.servers[" + std::to_string(i) + "] (" + all[i].Url +
                           "): unreachable: " + probed[i].error().message());
      } else {
        ++servers;
        reachable.push_back(all[i]);
      }
    }
    // The import itself only for the servers that answered: the others are reported already.
    if (subs.loadMcpApi && !reachable.empty()) {
      conf.McpApiConf->Servers = std::move(reachable);
      Status st = subs.loadMcpApi(conf);
      if (!st) problems.push_back("mcpApi: " + st.error().message());
    }
    conf.McpApiConf->Servers = std::move(all);
  }
  // Runs even when earlier steps reported problems, so a single check can report import and server
  // errors together.
  if (subs.newServer) {
    auto built = subs.newServer(conf);  // built, never started: nothing listens
    if (!built) problems.push_back("server: " + built.error().message());
  }
  // Logging is flushed before the report is printed to standard output.
  log::Flush();
  for (const auto& p : problems) std::printf("problem: %s\n", p.c_str());
  if (problems.empty()) {
    std::printf("configuration check passed: %zu OpenAPI document(s), %zu upstream MCP server(s), %zu SDK function(s)\n",
                documents, servers, subs.functionCount ? subs.functionCount() : size_t{0});
  } else {
    std::printf("configuration check failed: %zu problem(s)\n", problems.size());
  }
  std::fflush(stdout);
  return problems.empty() ? 0 : 1;
}

// A failure before any source could be imported: fatal, or under -config-check the one problem
// (`detail` says what failed).
[[noreturn]] void Stop(bool check, std::string_view message, const std::string& detail, log::Fields fields) {
  // _Exit does not flush stdio buffers, so both the log and stdout are flushed by hand before it.
  // The message is printed with an explicit length because a string_view need not end in a null
  // character.
  if (check) {
    log::Flush();
    std::printf("problem: %.*s: %s\nconfiguration check failed: 1 problem(s)\n", static_cast<int>(message.size()),
                message.data(), detail.c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  log::Fatal(message, fields);
}

}  // namespace

int Run(int argc, char** argv, const Subsystems& subs) {
  // Block the stop signals before any thread starts so that only the wait below receives them.
  sigset_t stopSignals = StopSignals();
  sigset_t blocked = stopSignals;
  // SIGUSR1 ends a process by default, so it must be blocked before the start-up worker can send
  // it. Threads inherit the mask of the thread that creates them, so those started later do not
  // receive these signals either.
  sigaddset(&blocked, kStartupDone);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // A peer that closes its socket mid-write is an error value, never a reason to die.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "quivra";
  Options opt;
  ParseOutcome parsed = ParseOptions(args, ProcessEnv(), &opt);
  // Help that was asked for exits with 0, a malformed command line with 2; both print the usage to
  // stderr.
  if (parsed.kind == ParseOutcome::kHelp) {
    std::fputs(Usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), Usage(program).c_str());
    return 2;
  }

  if (opt.structuredLog) log::SetFormat(log::Format::kJson);

  // This and the next two options exit before the log level, the ports or the configuration file
  // are examined, so they work even when those are invalid.
  if (opt.version) {
    std::printf("%s %s (MCP %s)\n", kServerName, Version(), kMcpVersion);
    return 0;
  }

  if (opt.licenses) {
    Status s = PrintLicenses(stdout);
    if (!s) {
      std::fprintf(stderr, "Error reading licenses: %s\n", s.error().message().c_str());
      return 1;
    }
    return 0;
  }

  if (opt.printConfigReference) {
    std::fputs(config::ConfigReference().c_str(), stdout);
    return 0;
  }

  // The index matters only when a document was given, so a negative value is otherwise ignored.
  if (!opt.openapiSpecs.empty() && opt.openapiServerIndex < 0) {
    log::Fatal("openapi-server-index is invalid", {{"openapi_server_index", opt.openapiServerIndex}});
  }

  log::Level level;
  if (!log::ParseLevel(opt.loglevel, &level)) {
    log::Fatal("Invalid flag 'loglevel'", {{"error", "not a valid log level: " + Quote(opt.loglevel)}});
  }
  log::SetLevel(level);

  // Guards the multiplication against overflow. 768 becomes 805306368 bytes; anything above
  // 8796093022207 MB would not fit and means no limit; a negative value becomes -1, which leaves
  // the limit unchanged.
  int64_t requested = opt.memLimitMb >= 0 && opt.memLimitMb <= kNoMemoryLimit / kMiB ? opt.memLimitMb * kMiB
                                                                                      : (opt.memLimitMb < 0 ? -1 : kNoMemoryLimit);
  // If no limit was set before, the log line shows the previous one as 8796093022207 MB, which is
  // kNoMemoryLimit divided by kMiB.
  int64_t previous = SetSoftMemoryLimit(requested);
  log::Info("Setting memory limit",
            {{"mem_limit_mb", SoftMemoryLimitBytes() / kMiB}, {"previous_limit_mb", previous / kMiB}});

  const bool check = opt.configCheck;
  config::Config conf;
  if (!opt.config.empty()) {
    log::Info("Loading main config", {{"conf_path", opt.config}});
    auto bytes = ReadFile(opt.config);
    if (!bytes)
      Stop(check, "Error reading config file", bytes.error().message(), {{"conf_path", opt.config}, {"error", bytes.error()}});
    auto loaded = subs.resources ? config::LoadConfig(*bytes, *subs.resources) : config::LoadConfig(*bytes);
    if (!loaded)
      Stop(check, "Error parsing config file", loaded.error().message(), {{"conf_path", opt.config}, {"error", loaded.error()}});
    conf = std::move(*loaded);
    // The option members always hold something, "localhost" by default, so only Given() tells
    // whether a flag should override the file.
    if (opt.Given("addr")) conf.Addr = opt.addr;
    if (opt.Given("hostname")) {
      conf.HostName = opt.hostname;
      conf.HostNameDefaulted = false;
    }
    if (opt.Given("port")) {
      // The flag overrides the file, so its range is checked here too (0 picks a free port).
      if (opt.port < 0 || opt.port > 65535) log::Fatal("Invalid 'port' flag", {{"port", opt.port}});
      conf.Port = static_cast<uint64_t>(opt.port);
    }
  } else {
    // Without a configuration file port 0 is refused, unlike in the branch above.
    if (opt.port < 1 || opt.port > 65535) log::Fatal("Invalid 'port' flag", {{"port", opt.port}});
    conf = ConfigFromOptions(opt.hostname, opt.addr, static_cast<uint64_t>(opt.port));
    // Records whether the host name was chosen by the user or is just the default of the option.
    conf.HostNameDefaulted = !opt.Given("hostname");
  }

  // The token may come from the flag or from QUIVRA_AUTH_TOKEN. A fresh AuthConfig replaces the
  // whole section, so no authentication settings from the file remain beside it.
  if (!opt.authToken.empty()) {
    log::Info("Enabling authentication with Bearer token for MCP server");
    conf.Auth = config::AuthConfig{};
    conf.Auth->AuthToken = opt.authToken;
  }
  if (!opt.allowedOrigins.empty()) {
    log::Info("Adding allowed origins for CORS policy", {{"allowed_origins", opt.allowedOrigins}});
    // Replaces the origins from the file instead of extending them.
    conf.Cors = config::CorsConfig{SplitAll(opt.allowedOrigins, ',')};
  }
  if (opt.Given("structured-log")) conf.LogJson = opt.structuredLog;
  if (opt.Given("admin-port")) {
    if (opt.adminPort < 1 || opt.adminPort > 65535) log::Fatal("Invalid 'admin-port' flag", {{"admin_port", opt.adminPort}});
    // An admin section in the file keeps its address and only its port changes; without one the
    // listener is placed on loopback.
    if (!conf.Admin) conf.Admin = config::AdminConfig{"127.0.0.1", 0};
    conf.Admin->Port = static_cast<uint64_t>(opt.adminPort);
  }
  // The admin listener has no authentication: it never shares the MCP endpoint's port.
  if (conf.Admin && conf.Admin->Port == conf.Port)
    log::Fatal("The admin port must differ from the MCP port", {{"admin_port", conf.Admin->Port}});

  // Counted before the command-line documents are appended, so that the check can tell the two
  // groups apart by index.
  size_t fileApis = conf.OpenApiConf ? conf.OpenApiConf->Apis.size() : 0;
  if (!opt.openapiSpecs.empty()) {
    if (!opt.openapiServer.empty()) {
      auto u = boost::urls::parse_uri_reference(opt.openapiServer);
      if (!u) log::Fatal("error parsing --openapi-server-name", {{"error", u.error().message()}});
    }
    // Collects effective names: an entry without a namespace is entered under its default, since
    // that is the name a generated one would collide with.
    std::set<std::string> taken;
    if (conf.OpenApiConf)
      for (const auto& a : conf.OpenApiConf->Apis) taken.insert(a.NameSpace.empty() ? config::TextDefault("openApi.apis[].nameSpace") : a.NameSpace);
    if (conf.McpApiConf)
      for (const auto& m : conf.McpApiConf->Servers) taken.insert(m.NameSpace.empty() ? config::TextDefault("mcpApi.servers[].nameSpace") : m.NameSpace);
    auto apis = OpenApisFromOptions(opt, taken);
    if (!apis) Stop(check, apis.error().message(), apis.error().message(), {});
    if (!conf.OpenApiConf) conf.OpenApiConf = config::OpenApiConfig{};
    for (auto& api : *apis) conf.OpenApiConf->Apis.push_back(std::move(api));
  }

  if (check) {
    // Nothing to stop gracefully: a stop signal ends the check at once.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    return CheckConfiguration(conf, fileApis, subs);
  }

  log::Info("🔒 running server in on-premises isolated mode");

  ShutdownFn stopAdmin;
  // Starts ahead of the imports, so a failure to open it is reported before any slow source is
  // contacted.
  if (conf.Admin && subs.startAdmin) {
    auto admin = subs.startAdmin(conf);
    if (!admin) log::Fatal("Error starting admin listener", {{"error", admin.error()}});
    stopAdmin = std::move(*admin);
  }

  bool started = RunStartup(stopSignals, [&] {
    // Both imports finish before the catalogue is published and the SDK information is shown. A
    // failed import is fatal here, whereas the configuration check collects it and goes on.
    if (conf.OpenApiConf && subs.loadOpenApi) {
      Status s = subs.loadOpenApi(conf);
      if (!s) log::Fatal("Error loading OpenAPI specs", {{"error", s.error()}});
    }
    if (conf.McpApiConf && subs.loadMcpApi) {
      Status s = subs.loadMcpApi(conf);
      if (!s) log::Fatal("Error loading MCP API specs", {{"error", s.error()}});
    }
    if (subs.publishCatalogue) subs.publishCatalogue(conf);
    if (subs.showSdkInfo) subs.showSdkInfo(conf);
  });
  if (!started) {
    // Nothing listens yet and nothing is stored: ending here loses nothing.
    log::Info("Start-up stopped by a signal");
    log::Info("Quivra server is stopped");
    log::Flush();
    // The abandoned worker still refers to `conf` and `subs`. Returning would destroy locals under
    // it, so the process ends without running destructors.
    std::_Exit(0);
  }

  log::Info("➔ Loaded config");
  // Spans go out only when a collector is configured; the exporter lives as long as the process.
  trace::OtlpExporter* spanExport = nullptr;
  if (conf.Tracing && !conf.Tracing->OtlpEndpoint.empty()) {
    trace::OtlpOptions o;
    o.endpoint = conf.Tracing->OtlpEndpoint;
    if (!conf.Tracing->ServiceName.empty()) o.serviceName = conf.Tracing->ServiceName;
    auto started = trace::OtlpExporter::Start(std::move(o));
    if (!started) log::Fatal("Error starting span export", {{"error", started.error()}});
    // Ownership is given up on purpose: the sink keeps a plain pointer, which stays valid because
    // the exporter is never deleted, only shut down at the end.
    spanExport = started->release();
    trace::SetSink(spanExport);
    // The address without user information or query: either may carry a credential.
    std::string shown = "(not a URL)";
    // parse_uri needs a scheme, so an endpoint without one is logged with the placeholder text
    // instead of its content.
    if (auto u = boost::urls::parse_uri(conf.Tracing->OtlpEndpoint))
      shown = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
    log::Info("➔ Exporting spans over OTLP", {{"otlp_endpoint", shown}});
  }
  log::Info("➔ Creating server");
  if (!subs.newServer) log::Fatal("Error creating server", {{"error", "no front server is linked into this build"}});
  // Creation and start are separate steps: newServer returns a function that starts the server,
  // and that function returns the one that shuts it down.
  auto start = subs.newServer(conf);
  if (!start) log::Fatal("Error creating server", {{"error", start.error()}});

  log::Info("➔ Starting Quivra server", {{"server_name", kServerName},
                                          {"server_version", Version()},
                                          {"mcp_version", kMcpVersion},
                                          {"addr", conf.Addr},
                                          {"port", conf.Port}});
  // From here on the merged configuration decides the log format; until now only the flag did.
  log::SetFormat(conf.LogJson ? log::Format::kJson : log::Format::kTextFullTime);

  auto shutdown = (*start)();
  if (!shutdown) log::Fatal("Error starting server", {{"error", shutdown.error()}});

  int sig = 0;
  // The stop signals have been blocked since the beginning, so one that arrived while the server
  // was being created is still pending and ends this wait at once.
  sigwait(&stopSignals, &sig);
  // Further stop signals stay blocked: they no longer end the process.

  log::Info("Shutting down Quivra server");
  // The MCP server stops first, with up to five seconds asked for, then the admin listener. The
  // span exporter comes last, so spans that end during the shutdown can still reach it.
  Status stopped = (*shutdown)(std::chrono::seconds(5));
  if (!stopped) log::Fatal("Error shutting down Quivra server gracefully", {{"error", stopped.error()}});
  if (stopAdmin) (void)stopAdmin(std::chrono::seconds(1));
  if (spanExport) spanExport->Shutdown(std::chrono::seconds(2));
  log::Info("Quivra server is stopped");
  return 0;
}

}  // namespace quivra::app
