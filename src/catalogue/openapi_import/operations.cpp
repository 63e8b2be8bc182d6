// Every admitted operation of a loaded document becomes one SDK function.
#include <boost/json.hpp>
#include <filesystem>

#include "catalogue/catalogue.h"
#include "catalogue/openapi_import/openapi_import.h"
#include "catalogue/tsgen/generator.h"
#include "config/loader.h"
#include "openapi/validate.h"
#include "util/format.h"
#include "util/log.h"

namespace quivra::catalogue {
namespace json = boost::json;
using openapi::Schema;
using openapi::SchemaRef;

namespace {

// Turns the operations of a loaded document into catalogue entries, each with input and output
// schemas, generated TypeScript types and a backend configuration for the HTTP call.
// LoadOpenApiSpec goes through the configured documents, ImportOpenApi fetches, parses and
// prepares one of them, and ImportOperations walks its paths. That walk happens in passes: names
// are assigned for all admitted operations together, left-out methods are counted, then the
// entries are built. The naming and building passes must visit operations in the same order,
// because names are matched by position. One type cache serves all operations of a document, and
// an operation that cannot be used is counted and skipped without failing the import.
const char* const kSuccessCodes[] = {"200", "201", "202", "203", "204", "205", "206", "207"};

// Compares exact codes only: "2XX" is not a success code here, which is why callers that accept
// the range must test for it themselves.
bool IsSuccessCode(const std::string& k) {
  for (const char* c : kSuccessCodes)
    if (k == c) return true;
  return false;
}

// Tries the preferred types in order, then takes the first entry whose name contains "json", such
// as "application/vnd.api+json". Form encoding is considered only for request bodies. `chosen` is
// written only when a type is found; otherwise the result is null and `chosen` keeps its old
// value.
const openapi::MediaType* ChooseMediaType(const openapi::Content& content, std::string& chosen, bool body) {
  std::vector<const char*> preferred = {"application/json", "application/geo+json", "application/ld+json"};
  if (body) preferred.push_back("application/x-www-form-urlencoded");
  for (const char* p : preferred)
    if (const auto* mt = openapi::FindMediaType(content, p)) {
      chosen = p;
      return mt;
    }
  for (const auto& [name, mt] : content)
    if (name.find("json") != std::string::npos) {
      chosen = name;
      return &mt;
    }
  return nullptr;
}

// The response's schema reference; a response reached through a "$ref" names the type.
SchemaRef ResponseSchemaRef(const openapi::ResponseRef& resp, const openapi::MediaType& mt) {
  // Works on a copy, so the document keeps its own reference. A reference on the schema itself
  // takes precedence over that of the response.
  SchemaRef r = mt.Schema;
  if (r.Ref.empty() && !resp.Ref.empty()) r.Ref = resp.Ref;
  return r;
}

// Rewrites path parameters as template lookups: "/pets/{id}" becomes "/pets/{{ index . "id" }}".
// Text outside the braces is copied unchanged.
std::string PathTemplate(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '{') out += "{{ index . \"";
    else if (c == '}') out += "\" }}";
    else out += c;
  }
  return out;
}

// An operation as warnings name it: "GET /pets/{id}". The path comes from the document, so control
// characters are shown escaped: a path cannot forge a log line.
std::string OperationText(const std::string& upper, const std::string& path) {
  std::string out = upper + " ";
  // The unsigned type matters: where char is signed, the bytes of UTF-8 text would be negative,
  // compare below 0x20 and be escaped too.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\x";
      // High half first, then low half: a newline (0x0a) is shown as \x0a.
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// What one document's import did, for its summary line.
struct ImportCounts {
  size_t created = 0;
  size_t destructive = 0;       // PUT, PATCH and DELETE left out without allowDestructive
  size_t excluded = 0;          // in the endpoints-exclude list
  size_t notIncluded = 0;       // not in the endpoints-include list
  size_t duplicateId = 0;       // operationId used twice
  size_t noSuccess = 0;         // no success response
  size_t unsupportedMethod = 0; // HEAD, TRACE and the like

  // Destructive operations are not part of this sum, because the summary reports them in a field
  // of their own.
  size_t Other() const { return excluded + notIncluded + duplicateId + noSuccess + unsupportedMethod; }
  // Reasons with a zero count are left out. With excluded = 2 and noSuccess = 1 the text is "in
  // the endpoints-exclude list: 2, no success response: 1"; with nothing skipped it is empty.
  std::string OtherReasons() const {
    std::string out;
    auto add = [&](size_t n, const char* why) {
      if (n == 0) return;
      if (!out.empty()) out += ", ";
      out += why;
      out += ": " + std::to_string(n);
    };
    add(excluded, "in the endpoints-exclude list");
    add(notIncluded, "not in the endpoints-include list");
    add(duplicateId, "operationId used twice");
    add(noSuccess, "no success response");
    add(unsupportedMethod, "method not imported");
    return out;
  }
};

// Lists the content type names for a warning, with the details elided: a body offering only
// text/plain gives "map[text/plain:{...}]".
std::string ContentMapText(const openapi::Content& content) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : content) {
    if (!first) out += ' ';
    first = false;
    out += k + ":{...}";
  }
  return out + "]";
}

}  // namespace

Status ImportOperations(const config::Config& conf, Catalogue& cat, openapi::Document& doc, const std::string& baseUrlIn,
                        const std::string& ns, const Credentials& creds, const config::OpenApi& api) {
  std::string baseUrl = baseUrlIn;
  if (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  auto& arena = *doc.Arena;
  // Named types are rendered once for the whole document; lives only for this import.
  tsgen::TypeCache types;
  if (doc.Components_)
    for (const auto& [name, ref] : doc.Components_->Schemas) types.Reserve(name);
  // The list grows by one entry per operation: room for all at once spares a large document the
  // copies (and the doubled peak) of growing it step by step.
  size_t operations = 0;
  // An upper bound: operations that are later filtered or skipped are counted as well.
  for (const auto& [path, item] : doc.Paths)
    if (item) operations += item->Operations.size();
  cat.ToolMetaData.reserve(cat.ToolMetaData.size() + operations);

  // Lists the importable methods an item really has, in a fixed order: get, post, then put, patch
  // and delete if allowed, then options. Both the naming pass and the building pass use it, which
  // keeps them in step.
  auto methodsOf = [&](const openapi::PathItem& item) {
    std::vector<std::string> methods;
    for (const char* m : {"get", "post"})
      if (item.Find(m)) methods.push_back(m);
    if (api.AllowDestructive)
      for (const char* m : {"put", "patch", "delete"})
        if (item.Find(m)) methods.push_back(m);
    if (item.Find("options")) methods.push_back("options");
    return methods;
  };
  // 0: admitted; 1: excluded by the exclude list; 2: not in the include list.
  auto filtered = [&](const std::string& path, const std::string& upper) {
    if (!api.Filter) return 0;
    auto it = api.Filter->Endpoints.find(path);
    // The configured method must be in upper case to match. If an include list maps "/pets" to
    // "GET", then POST /pets yields 2; with the same entry as an exclude list, GET /pets yields 1
    // and POST /pets yields 0.
    bool matches = it != api.Filter->Endpoints.end() && it->second == upper;
    if (api.Filter->Exclude) return matches ? 1 : 0;
    return matches ? 0 : 2;
  };

  // Method names of every admitted operation at once: which operation keeps a plain name depends
  // on the names, not on the order of the paths.
  std::vector<NameRequest> requests;
  for (const auto& [path, item] : doc.Paths) {
    if (!item) continue;
    for (const auto& method : methodsOf(*item)) {
      // Both non-zero results skip the operation, so a filtered operation makes no claim on a
      // name. The building pass applies the same test before it takes a name.
      if (filtered(path, ToUpper(method))) continue;
      // An operation without an id is known by its method and path.
      const std::string& id = item->Find(method)->OperationId;
      // For GET /pets/{id} without an operationId this is "GET /pets/{id}".
      std::string original = id.empty() ? ToUpper(method) + " " + path : id;
      requests.push_back({original, SafeMethodName(OperationMethodName(id, method, path), original)});
    }
  }
  // The predicate reports names already used in this namespace, so functions added to the
  // catalogue earlier are taken into account. The result is read by position, one name per
  // request, and an empty name marks an operation to be skipped.
  std::vector<std::string> names =
      AssignMethodNames(requests, [&](const std::string& m) { return cat.toolUsed.count(ns + "." + m) > 0; });
  size_t nextName = 0;

  // Per-operation lines are for debugging an import; an operator gets one summary per document
  // and a warning, naming the operation, for each thing left out.
  ImportCounts counts;
  // The number of created functions is taken from the growth of this list, as the catalogue may
  // already hold entries from other documents.
  const size_t functionsBefore = cat.ToolsToCall.size();
  auto warnOp = [&](const std::string& upper, const std::string& path, const std::string& text,
                    log::Fields fields = {}) {
    log::Warn(TopLine(conf, "⚠️  " + OperationText(upper, path) + ": " + text), fields);
  };
  for (const auto& [path, item] : doc.Paths) {
    if (!item) continue;
    for (const auto& [method, op] : item->Operations) {
      (void)op;
      std::string m = ToLower(method);
      // These operations are counted here because methodsOf leaves them out when destructive
      // methods are not allowed, so the building pass never sees them. The count is made before
      // any filter: a DELETE that is also on the exclude list is reported as destructive.
      if (m == "put" || m == "patch" || m == "delete") {
        if (!api.AllowDestructive) {
          ++counts.destructive;
          log::Debug(TopLine(conf, "⚠️  " + OperationText(ToUpper(method), path) +
                                       ": destructive operation left out (set allowDestructive to import it)"));
        }
      } else if (m != "get" && m != "post" && m != "options") {
        ++counts.unsupportedMethod;
        log::Debug(TopLine(conf, "⚠️  " + OperationText(ToUpper(method), path) + ": method is never imported, skipping"));
      }
    }
  }

  for (const auto& [path, item] : doc.Paths) {  // ascending path order
    if (!item) continue;
    for (const auto& method : methodsOf(*item)) {
      const openapi::Operation& op = *item->Find(method);
      std::string upper = ToUpper(method);

      // Filters are the operator's own choice: reported in the summary, listed at debug.
      if (int f = filtered(path, upper); f == 1) {
        ++counts.excluded;
        log::Debug(TopLine(conf, "⚠️  " + OperationText(upper, path) + ": in the endpoints-exclude list, skipping"),
                   {{"path", path}, {"http_method", upper}});
        continue;
      } else if (f == 2) {
        ++counts.notIncluded;
        log::Debug(TopLine(conf, "⚠️  " + OperationText(upper, path) + ": not in the endpoints-include list, skipping"),
                   {{"path", path}, {"http_method", upper}});
        continue;
      }

      // The position advances before any later check can skip the operation. Moving this below a
      // `continue` would give the following operations the wrong names.
      const std::string& methodName = names[nextName++];
      if (methodName.empty()) {
        ++counts.duplicateId;
        warnOp(upper, path, "operationId is used twice, skipping", {{"path", path}, {"http_method", upper}});
        continue;
      }
      std::string fullName = ns + "." + methodName;
      RecordFullName(cat, fullName);
      // Used only inside the generated type comments; the catalogue entry itself keeps fullName.
      std::string shownFullName = tsgen::CommentLine(fullName, kMaxMethodNameBytes * 4);
      log::Debug(TopLine(conf, "🤖  translating OpenAPI endpoint into TS/JS SDK method"), {{"method_name", fullName}});

      // The description stands in as title when there is no summary.
      std::string title = TitleText(op.Summary.empty() ? op.Description : op.Summary);
      std::string description = DescriptionText(op.Description);

      if (!creds.BearerToken.empty()) log::Debug(SubLine(conf, "bearer auth token schema used"));
      else if (creds.Basic) log::Debug(SubLine(conf, "http basic auth schema used"));
      else if (creds.ApiKey) log::Debug(SubLine(conf, "apiKey auth schema used"));

      // Success response.
      log::Debug(SubLine(conf, "creating method output JSON schema"));
      const openapi::ResponseRef* success = nullptr;
      std::string successCode;
      // The order of the table decides: with both 201 and 204 described, 201 is chosen. An entry
      // without a value is passed over.
      for (const char* code : kSuccessCodes) {
        auto it = op.Responses.find(code);
        if (it != op.Responses.end() && it->second.Value) {
          success = &it->second;
          successCode = code;
          break;
        }
      }
      // The range "2XX" stands for any success when no single code is given.
      if (!success) {
        for (const char* code : {"2XX", "2xx"}) {
          auto it = op.Responses.find(code);
          if (it != op.Responses.end() && it->second.Value) {
            success = &it->second;
            successCode = code;
            break;
          }
        }
      }
      // Error responses alone, or only "default", do not make an operation importable.
      if (!success) {
        ++counts.noSuccess;
        warnOp(upper, path, "no success response, skipping");
        continue;
      }

      json::object backend;
      backend["mTLS"] = nullptr;
      backend["url"] = baseUrl + PathTemplate(path);
      backend["method"] = upper;
      backend["acceptHeader"] = "";
      backend["contentType"] = "";

      config::Tool tool;
      config::ToolMetadata meta;
      meta.Name = fullName;
      meta.Title = title;
      meta.Description = description;
      meta.Tags = op.Tags;

      log::Debug(SubLine(conf, "reading method output JSON schema"), {{"response", successCode}});
      std::string mtName;
      const openapi::MediaType* mt = ChooseMediaType(success->Value->ContentTypes, mtName, false);
      Schema* output = nullptr;
      // A success response without a usable schema, as is usual for 204, still gives a function;
      // it then has no output schema or result type and an empty acceptHeader.
      if (mt && mt->Schema.Value) {
        log::Debug(SubLine(conf, "using content type"), {{"contentType", mtName}});
        backend["acceptHeader"] = mtName;
        // The success response must stay the first variant, because the declared result type below
        // is built from output->OneOf.front().
        std::vector<SchemaRef> variants{ResponseSchemaRef(*success, *mt)};
        for (const auto& [code, resp] : op.Responses) {
          // The second test is needed for "2XX": IsSuccessCode does not know it, so the chosen
          // range would otherwise be added twice.
          if (IsSuccessCode(code) || code == successCode) continue;
          log::Debug(SubLine(conf, "reading method output JSON schema"), {{"response", code}});
          if (!resp.Value) {
            warnOp(upper, path, "response for status " + code + " is empty, skipping", {{"path", path}, {"resp_key", code}});
            continue;
          }
          std::string other;
          const openapi::MediaType* omt = ChooseMediaType(resp.Value->ContentTypes, other, false);
          if (omt && omt->Schema.Value) {
            variants.push_back(ResponseSchemaRef(resp, *omt));
          } else {
            warnOp(upper, path, "no valid content schemas found for status " + code + ", skipping", {{"status", code}});
          }
        }
        // This schema covers the success answer and the error answers together, while `declared`
        // below holds only the success type. Both come from the document's arena, so nothing is
        // freed here.
        output = arena.New();
        output->Description = "Return type for method " + fullName;
        output->OneOf = std::move(variants);
        tool.OutputSchema = arena.Share(output);
        // Error answers are thrown, not returned: the declared result is the success type.
        Schema* declared = arena.New();
        declared->Description = output->Description;
        declared->OneOf = {output->OneOf.front()};
        SchemaRef root;
        root.Value = declared;
        // The cache is passed by pointer and outlives each generator, letting named types rendered
        // for one operation be reused by the next.
        tsgen::Generator gen("/* Call result type for method " + shownFullName + "*/", &types);
        auto [ts, shared] = gen.GenerateShared("Result", root);
        meta.OutputTs = std::move(ts);
        meta.OutputSharedTypes = std::move(shared);
        log::Debug(SubLine(conf, "method output JSON schema created"));
      } else {
        warnOp(upper, path, "no valid content schemas found for status " + successCode + ", imported without a result type",
               {{"status", successCode}});
      }

      // Input schema.
      log::Debug(SubLine(conf, "creating method input JSON schema"));
      // All arguments are gathered into one object: each parameter becomes a property under its
      // own name, and the request body becomes the property "input".
      Schema* input = arena.New();
      input->Type = {"object"};
      input->Description = "Parameters for method " + fullName;

      if (op.Body.Value) {
        log::Debug(SubLine(conf, "reading request body JSON schema"));
        // Marks a GET that carries a body; the flag is set even if no supported content type is
        // found below.
        if (method == "get") backend["getMethodPayload"] = true;
        std::string bodyType;
        const openapi::MediaType* bmt = ChooseMediaType(op.Body.Value->ContentTypes, bodyType, true);
        if (bmt && bmt->Schema.Value) {
          input->SetProperty("input", bmt->Schema);
          types.SetDescription(*bmt->Schema.Value, op.Body.Value->Description);
          // A body with a usable schema is listed as required. Without one, neither the property
          // nor contentType is set and the function is imported with its parameters alone.
          input->Required.push_back("input");
          backend["contentType"] = bodyType;
          if (bmt->Encoding) backend["payloadEncoding"] = *bmt->Encoding;
        } else {
          warnOp(upper, path, "request body content-type is not supported, imported without a body",
                 {{"req_content_type", ContentMapText(op.Body.Value->ContentTypes)}});
        }
      }

      json::object encodings[4];  // path, query, header, cookie
      // Parameters of the path item come first and those of the operation after them, so for the
      // same location and name the encoding of the operation replaces the shared one.
      std::vector<openapi::ParameterRef> params = item->Parameters;
      params.insert(params.end(), op.Parameters.begin(), op.Parameters.end());
      std::vector<std::string> required;
      for (const auto& pref : params) {
        if (!pref.Value) continue;
        const openapi::Parameter& p = *pref.Value;
        log::Debug(SubLine(conf, "reading parameter JSON schema"), {{"param", p.Name}});
        if (!p.Schema.Value) {
          warnOp(upper, path, "parameter has no schema, skipping the parameter", {{"param", p.Name}});
          continue;
        }
        // Selects the entry in `encodings`. A parameter with another location keeps -1: it still
        // becomes an input property, but no encoding is recorded for it.
        int slot = -1;
        std::string defStyle;
        if (p.In == "path") slot = 0, defStyle = "simple";
        else if (p.In == "query") slot = 1, defStyle = "form";
        else if (p.In == "header") slot = 2, defStyle = "simple";
        else if (p.In == "cookie") slot = 3, defStyle = "form";
        // A style given in the document wins; otherwise the default of the location applies, such
        // as "simple" for a path parameter.
        if (slot >= 0)
          encodings[slot][p.Name] = json::object{{"style", p.Style.empty() ? defStyle : p.Style},
                                                 {"explode", p.Explode.value_or(false)}};
        input->SetProperty(p.Name, p.Schema);
        if (!p.Description.empty()) {
          std::string d;
          for (size_t i = 0; i < p.Description.size(); ++i) {
            // Skipping the "\r" of a "\r\n" pair makes the pair count as one break: "a\r\nb"
            // becomes "a. b", not "a. . b".
            if (p.Description[i] == '\r' && i + 1 < p.Description.size() && p.Description[i + 1] == '\n') continue;
            if (p.Description[i] == '\n' || p.Description[i] == '\r') d += ". ";
            else d += p.Description[i];
          }
          types.SetDescription(*p.Schema.Value, d);
        }
        if (p.Required) required.push_back(p.Name);
      }
      // Parameters come first in "required", then the body.
      if (!required.empty()) input->Required.insert(input->Required.begin(), required.begin(), required.end());

      tool.InputSchema = arena.Share(input);
      {
        SchemaRef root;
        root.Value = input;
        tsgen::Generator gen("/* Call parameters for method " + shownFullName + "*/", &types);
        auto [ts, shared] = gen.GenerateShared("Parameters", root);
        meta.InputTs = std::move(ts);
        meta.InputSharedTypes = std::move(shared);
      }
      log::Debug(SubLine(conf, "method input JSON schema created"));

      // At most one kind of credential is written, with the bearer token ahead of basic auth and
      // the API key last. The debug lines near the top of the loop use the same order and must be
      // changed together with this.
      if (!creds.BearerToken.empty()) {
        backend["authToken"] = creds.BearerToken;
      } else if (creds.Basic) {
        backend["basicAuth"] = json::object{{"username", creds.Basic->Username}, {"password", creds.Basic->Password}};
      } else if (creds.ApiKey) {
        backend["apiKeyAuth"] =
            json::object{{"name", creds.ApiKey->Name}, {"apiKey", creds.ApiKey->ApiKey}, {"in", creds.ApiKey->In}};
      }
      // Keep the documented key order: move the late members behind the credentials.
      if (auto* pe = backend.if_contains("payloadEncoding")) {
        // The value is copied first because `pe` points into `backend` and is no longer valid
        // after the erase.
        json::value v = *pe;
        backend.erase("payloadEncoding");
        backend["payloadEncoding"] = std::move(v);
      }
      static const char* kEncKeys[] = {"pathEncoding", "queryEncoding", "headerEncoding", "cookieEncoding"};
      // A location without parameters gets no key at all. The order of kEncKeys must match the
      // slot numbers assigned above.
      for (int i = 0; i < 4; ++i)
        if (!encodings[i].empty()) backend[kEncKeys[i]] = std::move(encodings[i]);
      if (auto* gp = backend.if_contains("getMethodPayload")) {
        json::value v = *gp;
        backend.erase("getMethodPayload");
        backend["getMethodPayload"] = std::move(v);
      }

      json::object info;
      info["name"] = fullName;
      info["title"] = title;
      info["description"] = description;
      // The JSON Schema forms of the input and output schemas are not stored: each would repeat
      // every component it reaches, for every function. Tool::InputSchema and OutputSchema hold
      // them, and openapi::SchemaToJson writes them when asked.
      bool destructive = method == "put" || method == "patch" || method == "delete";
      // POST is neither destructive nor read-only, so both hints are false for it.
      bool readOnly = method == "get" || method == "options";
      info["annotations"] = json::object{{"destructiveHint", destructive},
                                         {"idempotentHint", false},
                                         {"openWorldHint", true},
                                         {"readOnlyHint", readOnly},
                                         {"title", title}};
      tool.McpInfo = std::move(info);
      tool.Backend.Type = "web/http";
      tool.Backend.Config = std::move(backend);
      tool.Path = path;
      // Both objects are moved away here, so anything that reads or fills them has to come before
      // this call.
      AddSdkFunction(cat, std::move(tool), std::move(meta), ns);
    }
  }
  counts.created = cat.ToolsToCall.size() - functionsBefore;
  if (counts.destructive > 0) {
    log::Info("➔ OpenAPI document imported",
              {{"file", api.FilePath},
               {"name_space", ns},
               {"functions_created", counts.created},
               {"skipped_destructive", counts.destructive},
               {"destructive_option", "allowDestructive"},
               {"skipped_other", counts.Other()},
               {"skipped_reasons", counts.OtherReasons()}});
  } else {
    log::Info("➔ OpenAPI document imported",
              {{"file", api.FilePath},
               {"name_space", ns},
               {"functions_created", counts.created},
               {"skipped_destructive", counts.destructive},
               {"skipped_other", counts.Other()},
               {"skipped_reasons", counts.OtherReasons()}});
  }
  return Ok();
}

// Takes its own copy of `api`, since the configured credentials are replaced by their resolved
// values below and the configuration must stay as it was.
Status ImportOpenApi(const config::Config& conf, Catalogue& cat, config::OpenApi api) {
  log::Info("➔ Parsing OpenAPI spec from file", {{"file", api.FilePath}});
  auto bytes = FetchSpec(api.FilePath);
  if (!bytes.ok()) return bytes.error();
  bool remote = api.FilePath.rfind("http://", 0) == 0 || api.FilePath.rfind("https://", 0) == 0;
  std::string baseDir;
  if (!remote) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(api.FilePath, ec);
    // If the absolute path cannot be determined, the parent of the path as given is used instead
    // of failing the import.
    baseDir = (ec ? std::filesystem::path(api.FilePath) : abs).parent_path().string();
  }
  auto doc = ParseSpec(std::move(*bytes), api.FilePath, baseDir);
  if (!doc.ok()) return doc.error();
  log::Info("➔ Loaded OpenAPI spec from file successfully", {{"file", api.FilePath}});
  // Leaves before any secret is resolved or the namespace is recorded, so such a document adds
  // nothing to the catalogue.
  if (!(*doc)->HasPaths) {
    // Such as a document that only describes webhooks: nothing to call, nothing to refuse.
    log::Warn("⚠️  OpenAPI spec does not have any paths, no SDK functions imported from it", {{"file", api.FilePath}});
    return Ok();
  }
  log::Info("➔ Paths found", {{"paths_num", (*doc)->Paths.size()}});

  // Must come before ServerBaseUrl and SelectCredentials, which expect resolved values. Empty
  // settings are left empty and no lookup is made for them.
  for (std::string* s : {&api.ApiAuthToken, &api.ApiAuthUser, &api.ApiAuthPasswd, &api.ApiAuthKey})
    if (!s->empty()) *s = config::getSecret(*s);
  auto base = ServerBaseUrl(**doc, api);
  if (!base.ok()) return base.error();

  std::string ns = NamespaceOrDefault(api.NameSpace);
  const auto& info = (*doc)->Info_;
  std::string description = info.Summary;
  if (!info.Description.empty()) description += "\n\n" + info.Description;
  RecordNamespace(cat, ns, description);
  log::Info("➔ Using server URL from OpenAPI spec", {{"server_base_url", *base}});

  auto creds = SelectCredentials(**doc, api);
  if (!creds.ok()) return creds.error();
  return ImportOperations(conf, cat, **doc, *base, ns, *creds, api);
}

// Documents are imported in configured order and the first failure ends the loop. What earlier
// documents added to the catalogue is not removed, so on an error it may be partly filled. Having
// no OpenAPI section at all counts as success.
Status LoadOpenApiSpec(const config::Config& conf, Catalogue& cat) {
  if (!conf.OpenApiConf) return Ok();
  for (const auto& api : conf.OpenApiConf->Apis) {
    Status st = ImportOpenApi(conf, cat, api);
    if (!st.ok()) return st;
  }
  return Ok();
}

}  // namespace quivra::catalogue
