// Swagger 2.0 -> OpenAPI 3.0, tree to tree. Decoding is strict about the JSON types of the
// members it reads, so a malformed document fails here with the member's location.
#include <boost/json.hpp>
#include <cstring>
#include <set>

#include "openapi/loader.h"

namespace quivra::openapi {
namespace json = boost::json;

namespace {

// Carries a message that already holds the "swagger 2.0: " prefix and the place of the fault.
// ConvertSwagger2 catches it ahead of std::exception so that the prefix is not added twice.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Escapes one member name for use in a JSON Pointer: "a/b~c" becomes "a~1b~0c". Working character
// by character keeps the '~' written for a '/' from being escaped again. Only the locations in
// messages need this; keys in the output keep their plain form.
std::string Esc(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// `at` is a pointer from the document root, with the empty string for the root itself, so
// "/paths/~1pets/get" is reported as "#/paths/~1pets/get". Since this does not return, callers go
// straight on to get_object() or get_string() after their check.
[[noreturn]] void Bad(const std::string& at, const char* what) {
  throw DecodeError("swagger 2.0: at #" + at + ": " + what);
}

// Absent and null both give nullptr; any other type than an object throws. The result points into
// the source tree and is not a copy, so it lasts only as long as the document does.
const json::object* ObjOf(const json::object& o, std::string_view key, const std::string& at) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) Bad(at + "/" + Esc(key), "expected an object");
  return &v->get_object();
}
const json::array* ArrOf(const json::object& o, std::string_view key, const std::string& at) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) Bad(at + "/" + Esc(key), "expected an array");
  return &v->get_array();
}
// Absent, null and "" all come back as an empty string, so callers that test empty() treat the
// three alike and leave the member out.
std::string StrOf(const json::object& o, std::string_view key, const std::string& at) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) Bad(at + "/" + Esc(key), "expected a string");
  return std::string(v->get_string());
}
// Strict for the elements too: one entry that is not a string throws with its index, as in
// "/consumes/1". An absent list gives an empty vector.
std::vector<std::string> StrsOf(const json::object& o, std::string_view key, const std::string& at) {
  std::vector<std::string> out;
  if (auto* a = ArrOf(o, key, at))
    for (size_t i = 0; i < a->size(); ++i) {
      if (!(*a)[i].is_string()) Bad(at + "/" + Esc(key) + "/" + std::to_string(i), "expected a string");
      out.emplace_back((*a)[i].get_string());
    }
  return out;
}

class Converter {
 public:
  // The names of global body and form parameters are gathered before any conversion, because
  // IsBodyLike has to sort a "$ref" by its name alone. Entries that are not objects are passed
  // over here; Run reports them with their location.
  explicit Converter(const json::object& root) : root_(root) {
    for (const char* k : {"parameters"}) {
      if (auto* ps = ObjOf(root, k, "")) {
        for (const auto& [name, p] : *ps)
          if (p.is_object() && StrOf(p.get_object(), "in", "/parameters/" + Esc(name)) == "body") bodyParams_.insert(std::string(name));
          else if (p.is_object() && StrOf(p.get_object(), "in", "/parameters/" + Esc(name)) == "formData") formParams_.insert(std::string(name));
      }
    }
  }

  // Builds the 3.0 tree section by section. A section that is absent or null in the source is left
  // out of the result.
  json::value Run() {
    json::object out;
    out["openapi"] = "3.0.3";
    if (auto* info = ObjOf(root_, "info", "")) out["info"] = *info;
    // Both lists must be read before the sections below: global bodies and responses use them
    // directly, and Operation falls back on them.
    consumes_ = StrsOf(root_, "consumes", "");
    produces_ = StrsOf(root_, "produces", "");

    json::array servers;
    std::string host = StrOf(root_, "host", "");
    std::string basePath = StrOf(root_, "basePath", "");
    std::vector<std::string> schemes = StrsOf(root_, "schemes", "");
    // One server per scheme: two schemes with a host and the base path "/v1" give two URLs, each
    // ending in "/v1". Without a host, the base path alone serves as a relative URL and the
    // schemes are not used. With neither, "servers" is left out.
    if (!host.empty()) {
      if (schemes.empty()) schemes.push_back("https");
      for (const auto& s : schemes) servers.push_back(json::object{{"url", s + "://" + host + basePath}});
    } else if (!basePath.empty()) {
      servers.push_back(json::object{{"url", basePath}});
    }
    if (!servers.empty()) out["servers"] = std::move(servers);
    if (auto* tags = ArrOf(root_, "tags", "")) out["tags"] = *tags;
    if (auto* sec = ArrOf(root_, "security", "")) out["security"] = *sec;

    json::object comps;
    if (auto* defs = ObjOf(root_, "definitions", "")) {
      json::object schemas;
      // The definition keeps its key, so a reference that RewriteRef moves to
      // "#/components/schemas/" still finds it.
      for (const auto& [k, v] : *defs) schemas[k] = Schema(v, "/definitions/" + Esc(k));
      comps["schemas"] = std::move(schemas);
    }
    if (auto* ps = ObjOf(root_, "parameters", "")) {
      json::object params, bodies;
      for (const auto& [k, v] : *ps) {
        std::string at = "/parameters/" + Esc(k);
        if (!v.is_object()) Bad(at, "expected an object");
        const json::object& p = v.get_object();
        std::string in = StrOf(p, "in", at);
        // A global body parameter becomes a request body component under the same name, which is
        // where Operation points its references. Belonging to no single operation, it takes the
        // global media types. A formData parameter gets no component, as Operation copies it into
        // the form of each operation that uses it.
        if (in == "body") bodies[k] = BodyFrom(p, consumes_, at);
        else if (in != "formData") params[k] = Param(p, at);
      }
      if (!params.empty()) comps["parameters"] = std::move(params);
      if (!bodies.empty()) comps["requestBodies"] = std::move(bodies);
    }
    if (auto* rs = ObjOf(root_, "responses", "")) {
      json::object responses;
      for (const auto& [k, v] : *rs) responses[k] = ResponseFrom(v, produces_, "/responses/" + Esc(k));
      comps["responses"] = std::move(responses);
    }
    if (auto* sd = ObjOf(root_, "securityDefinitions", "")) {
      json::object schemes;
      for (const auto& [k, v] : *sd) schemes[k] = SecurityScheme(v, "/securityDefinitions/" + Esc(k));
      comps["securitySchemes"] = std::move(schemes);
    }
    // "components" appears only when at least one of the sections above was present.
    if (!comps.empty()) out["components"] = std::move(comps);

    if (auto* paths = ObjOf(root_, "paths", "")) {
      json::object outPaths;
      for (const auto& [p, item] : *paths) {
        std::string at = "/paths/" + Esc(p);
        if (item.is_null()) {
          // A null path item stays in the output as null, so the path itself is not lost.
          outPaths[p] = nullptr;
          continue;
        }
        if (!item.is_object()) Bad(at, "expected an object");
        outPaths[p] = PathItem(item.get_object(), at);
      }
      out["paths"] = std::move(outPaths);
    }
    return out;
  }

 private:
  // Swaps the leading section of a local reference: "#/definitions/Pet" becomes
  // "#/components/schemas/Pet". Text with neither prefix comes back unchanged. Parameter
  // references are handled in Param and Operation, because their new section depends on whether
  // the target is a body.
  static std::string RewriteRef(const std::string& ref) {
    static const std::pair<const char*, const char*> kMap[] = {
        {"#/definitions/", "#/components/schemas/"},
        {"#/responses/", "#/components/responses/"},
    };
    for (const auto& [from, to] : kMap)
      if (ref.rfind(from, 0) == 0) return to + ref.substr(std::strlen(from));
    return ref;
  }

  // A schema object (recursively): refs rewritten, x-nullable, file type, discriminator text.
  json::value Schema(const json::value& v, const std::string& at) {
    // A boolean schema has nothing to rewrite and passes through as it is.
    if (v.is_bool()) return v;
    if (!v.is_object()) Bad(at, "expected a schema object");
    const json::object& o = v.get_object();
    json::object out;
    // Keywords of the wrong JSON type are copied as they are: loading the converted document
    // passes over each of them with a warning naming its place. Only an "items" array fails here,
    // which the loose-pattern repair then mends.
    for (const auto& [k, val] : o) {
      std::string ak = at + "/" + Esc(k);
      if (k == "$ref" && val.is_string()) {
        out[k] = RewriteRef(std::string(val.get_string()));
      } else if (k == "items") {
        if (val.is_array()) Bad(ak, "expected a schema object");
        out[k] = val.is_object() ? Schema(val, ak) : val;
      } else if ((k == "properties" || k == "patternProperties") && val.is_object()) {
        // The keys in here are property names, not keywords, so a property called "type" or
        // "items" is copied under its name and only its value is converted.
        json::object props;
        for (const auto& [pk, pv] : val.get_object())
          props[pk] = pv.is_object() || pv.is_bool() ? Schema(pv, ak + "/" + Esc(pk)) : pv;
        out[k] = std::move(props);
      } else if ((k == "additionalProperties" || k == "not") && (val.is_object() || val.is_bool())) {
        out[k] = Schema(val, ak);
      } else if ((k == "allOf" || k == "anyOf" || k == "oneOf") && val.is_array()) {
        json::array a;
        for (size_t i = 0; i < val.get_array().size(); ++i) {
          const json::value& e = val.get_array()[i];
          a.push_back(e.is_object() || e.is_bool() ? Schema(e, ak + "/" + std::to_string(i)) : e);
        }
        out[k] = std::move(a);
      } else if (k == "type" && val.is_string() && val.get_string() == "file") {
        // 3.0 has no "file" type; a binary string takes its place. FormBody therefore looks for
        // "file" on the source parameter and not on the converted schema.
        out["type"] = "string";
        out["format"] = "binary";
      } else if (k == "x-nullable") {
        // Only a boolean is carried over; a value of another type is dropped.
        if (val.is_bool()) out["nullable"] = val;
      } else if (k == "discriminator") {
        // Swagger 2.0 names the property as bare text, while 3.0 wants an object: "kind" becomes
        // {"propertyName": "kind"}. A value that is not a string is copied unchanged.
        if (val.is_string()) out[k] = json::object{{"propertyName", val}};
        else out[k] = val;
      } else {
        out[k] = val;
      }
    }
    // Tested after the loop, because "$ref" may stand before or after its siblings in document
    // order.
    if (out.contains("$ref")) {
      // Siblings of a reference carry no meaning in 3.0.
      json::object only;
      only["$ref"] = out["$ref"];
      return only;
    }
    return out;
  }

  // The schema members that Swagger 2.0 puts on non-body parameters and headers.
  json::object InlineSchema(const json::object& p, const std::string& at) {
    // Works as a filter: members such as "name", "in" and "description" describe the parameter and
    // must not reach the schema. "required" stays out as well, since it is a boolean on a
    // parameter but a list of names in a schema.
    static const char* kKeys[] = {"type", "format", "items", "enum", "default", "minimum", "maximum",
                                  "exclusiveMinimum", "exclusiveMaximum", "minLength", "maxLength",
                                  "pattern", "minItems", "maxItems", "uniqueItems", "multipleOf", "x-nullable"};
    json::object s;
    for (const char* k : kKeys)
      if (const json::value* v = p.if_contains(k)) s[k] = *v;
    if (s.empty()) return s;
    // get_object() cannot fail here, since Schema turns an object into an object. "$ref" is not
    // among the keys above, so the result is not cut down to a reference either.
    return Schema(s, at).get_object();
  }

  // Turns "collectionFormat" into "style" and "explode"; Param calls it only for arrays. An absent
  // format means csv. In a path or header nothing is written for csv, because the 3.0 default
  // style there already joins values with commas.
  static void StyleFrom(const std::string& fmt, const std::string& in, json::object& out) {
    if (fmt.empty() || fmt == "csv") {
      if (in == "query" || in == "cookie") {
        out["style"] = "form";
        // Must be stated, because "form" explodes by default: the values 1 and 2 of "a" are to be
        // sent as a=1,2 and not as a=1&a=2.
        out["explode"] = false;
      }
    } else if (fmt == "multi") {
      // "multi" repeats the name for each value, as in a=1&a=2.
      out["style"] = "form";
      out["explode"] = true;
    } else if (fmt == "ssv") {
      out["style"] = "spaceDelimited";
      out["explode"] = false;
    } else if (fmt == "pipes") {
      out["style"] = "pipeDelimited";
      out["explode"] = false;
    }
  }

  // Expects a parameter that is neither body nor formData; Run checks "in" and the other callers
  // ask IsBodyLike first. A reference is returned with nothing beside it.
  json::value Param(const json::object& p, const std::string& at) {
    if (const json::value* r = p.if_contains("$ref")) {
      if (!r->is_string()) Bad(at + "/$ref", "expected a string");
      std::string ref(r->get_string());
      // 13 is the length of "#/parameters/", here and in the other substr calls of this class.
      if (ref.rfind("#/parameters/", 0) == 0) ref = "#/components/parameters/" + ref.substr(13);
      return json::object{{"$ref", ref}};
    }
    json::object out;
    out["name"] = StrOf(p, "name", at);
    std::string in = StrOf(p, "in", at);
    out["in"] = in;
    if (auto d = StrOf(p, "description", at); !d.empty()) out["description"] = d;
    if (const json::value* req = p.if_contains("required")) {
      // Stricter than BodyFrom and FormBody, which pass over a "required" that is not a boolean.
      if (!req->is_bool()) Bad(at + "/required", "expected a boolean");
      out["required"] = *req;
    }
    // Comes after the copy above so that it also replaces a stated false: 3.0 demands true for
    // path parameters.
    if (in == "path") out["required"] = true;
    json::object schema = InlineSchema(p, at);
    if (const json::value* arr = p.if_contains("type"); arr && arr->is_string() && arr->get_string() == "array") {
      StyleFrom(StrOf(p, "collectionFormat", at), in, out);
    }
    out["schema"] = std::move(schema);
    return out;
  }

  // Gives the media types to write content for, so the content of a body or response is not left
  // without an entry when no type is stated.
  static std::vector<std::string> OrDefault(const std::vector<std::string>& v, const char* def) {
    return v.empty() ? std::vector<std::string>{def} : v;
  }

  // The media types move from the operation into the body: two types in `consumes` give two
  // content entries, each with its own copy of the same schema.
  json::value BodyFrom(const json::object& p, const std::vector<std::string>& consumes, const std::string& at) {
    json::object body;
    if (auto d = StrOf(p, "description", at); !d.empty()) body["description"] = d;
    if (const json::value* req = p.if_contains("required"); req && req->is_bool()) body["required"] = *req;
    // A body without a schema gets the empty schema, which accepts any value.
    json::value schema = json::object{};
    if (const json::value* s = p.if_contains("schema"); s && !s->is_null()) schema = Schema(*s, at + "/schema");
    json::object content;
    for (const auto& mt : OrDefault(consumes, "application/json")) content[mt] = json::object{{"schema", schema}};
    body["content"] = std::move(content);
    return body;
  }

  // Folds the form parameters into one object schema with a property for each name. Each pair
  // holds a parameter and the place where it was listed, which error messages then name.
  json::value FormBody(const std::vector<std::pair<json::object, std::string>>& params,
                       const std::vector<std::string>& consumes) {
    json::object schema{{"type", "object"}};
    json::object props;
    json::array required;
    bool file = false;
    for (const auto& [p, at] : params) {
      std::string name = StrOf(p, "name", at);
      json::object s = InlineSchema(p, at);
      // A property has no parameter object around it, so the description moves into its schema.
      if (auto d = StrOf(p, "description", at); !d.empty()) s["description"] = d;
      // Has to read the source parameter, as InlineSchema has already turned "file" into a binary
      // string in `s`.
      if (const json::value* t = p.if_contains("type"); t && t->is_string() && t->get_string() == "file") file = true;
      props[name] = std::move(s);
      if (const json::value* req = p.if_contains("required"); req && req->is_bool() && req->get_bool()) required.push_back(json::string(name));
    }
    schema["properties"] = std::move(props);
    if (!required.empty()) schema["required"] = std::move(required);
    // Only the two form encodings can carry these fields, so a type such as "application/json" in
    // `consumes` is passed over.
    std::vector<std::string> types;
    for (const auto& c : consumes)
      if (c == "multipart/form-data" || c == "application/x-www-form-urlencoded") types.push_back(c);
    // With no form encoding stated, a file field calls for multipart and plain fields are sent
    // url-encoded. A stated encoding is kept even when there is a file.
    if (types.empty()) types.push_back(file ? "multipart/form-data" : "application/x-www-form-urlencoded");
    json::object content;
    for (const auto& t : types) content[t] = json::object{{"schema", schema}};
    return json::object{{"content", std::move(content)}};
  }

  // Serves both the global responses, with the global media types, and those of an operation, with
  // the types that hold for it. A null response stays null.
  json::value ResponseFrom(const json::value& v, const std::vector<std::string>& produces, const std::string& at) {
    if (v.is_null()) return nullptr;
    if (!v.is_object()) Bad(at, "expected an object");
    const json::object& r = v.get_object();
    if (const json::value* ref = r.if_contains("$ref")) {
      if (!ref->is_string()) Bad(at + "/$ref", "expected a string");
      return json::object{{"$ref", RewriteRef(std::string(ref->get_string()))}};
    }
    json::object out;
    // Written even when empty, because 3.0 requires a description on every response.
    out["description"] = StrOf(r, "description", at);
    // Without a schema there is no "content" at all, which marks a response with no described
    // body.
    if (const json::value* s = r.if_contains("schema"); s && !s->is_null()) {
      json::value schema = Schema(*s, at + "/schema");
      json::object content;
      for (const auto& mt : OrDefault(produces, "application/json")) content[mt] = json::object{{"schema", schema}};
      out["content"] = std::move(content);
    }
    if (auto* hs = ObjOf(r, "headers", at)) {
      json::object headers;
      for (const auto& [k, h] : *hs) {
        std::string hat = at + "/headers/" + Esc(k);
        if (!h.is_object()) Bad(hat, "expected an object");
        json::object ho;
        if (auto d = StrOf(h.get_object(), "description", hat); !d.empty()) ho["description"] = d;
        // Swagger 2.0 puts the type keywords directly on the header; 3.0 wants them one level
        // down, under "schema".
        ho["schema"] = InlineSchema(h.get_object(), hat);
        headers[k] = std::move(ho);
      }
      out["headers"] = std::move(headers);
    }
    return out;
  }

  // Maps each kind of scheme to its 3.0 shape. A type that is not known here is passed on by name,
  // with only its description.
  json::value SecurityScheme(const json::value& v, const std::string& at) {
    if (!v.is_object()) Bad(at, "expected an object");
    const json::object& s = v.get_object();
    std::string type = StrOf(s, "type", at);
    json::object out;
    if (auto d = StrOf(s, "description", at); !d.empty()) out["description"] = d;
    if (type == "basic") {
      out["type"] = "http";
      out["scheme"] = "basic";
    } else if (type == "apiKey") {
      out["type"] = "apiKey";
      out["name"] = StrOf(s, "name", at);
      out["in"] = StrOf(s, "in", at);
    } else if (type == "oauth2") {
      out["type"] = "oauth2";
      std::string flow = StrOf(s, "flow", at);
      json::object f;
      if (auto u = StrOf(s, "authorizationUrl", at); !u.empty()) f["authorizationUrl"] = u;
      if (auto u = StrOf(s, "tokenUrl", at); !u.empty()) f["tokenUrl"] = u;
      if (auto* sc = ObjOf(s, "scopes", at)) f["scopes"] = *sc;
      else f["scopes"] = json::object{};
      // Two flows were renamed in 3.0: "accessCode" and "application". "implicit" and "password"
      // keep their names, and an absent flow is taken as "implicit" below.
      std::string name = flow == "accessCode" ? "authorizationCode" : flow == "application" ? "clientCredentials" : flow;
      out["flows"] = json::object{{name.empty() ? "implicit" : name, std::move(f)}};
    } else {
      out["type"] = type;
    }
    return out;
  }

  // Ordinary parameters stay on the path item. Body and form parameters have no place there in
  // 3.0, so they are collected and handed to each operation, which builds its own request body
  // from them.
  json::value PathItem(const json::object& item, const std::string& at) {
    json::object out;
    std::vector<json::object> common;
    std::vector<std::pair<json::object, std::string>> commonBody;  // body/formData at path level
    json::array commonParams;
    if (auto* ps = ArrOf(item, "parameters", at)) {
      for (size_t i = 0; i < ps->size(); ++i) {
        // This location travels with a body-like parameter, so an error found later inside an
        // operation still names the path-level list.
        std::string pat = at + "/parameters/" + std::to_string(i);
        if (!(*ps)[i].is_object()) Bad(pat, "expected an object");
        const json::object& p = (*ps)[i].get_object();
        if (IsBodyLike(p, pat)) commonBody.emplace_back(p, pat);
        else commonParams.push_back(Param(p, pat));
      }
    }
    if (!commonParams.empty()) out["parameters"] = std::move(commonParams);
    for (const char* m : {"get", "put", "post", "delete", "options", "head", "patch"}) {
      const json::value* ov = item.if_contains(m);
      if (!ov || ov->is_null()) continue;
      std::string oat = at + "/" + m;
      if (!ov->is_object()) Bad(oat, "expected an object");
      out[m] = Operation(ov->get_object(), oat, commonBody);
    }
    return out;
  }

  // Body and formData parameters (also through a global "$ref") become the request body.
  bool IsBodyLike(const json::object& p, const std::string& at) {
    // A reference is judged by the name sets the constructor filled, without looking up its
    // target. One that points elsewhere counts as an ordinary parameter.
    if (const json::value* r = p.if_contains("$ref"); r && r->is_string()) {
      std::string ref(r->get_string());
      if (ref.rfind("#/parameters/", 0) == 0) {
        std::string name = ref.substr(13);
        return bodyParams_.count(name) || formParams_.count(name);
      }
      return false;
    }
    std::string in = StrOf(p, "in", at);
    return in == "body" || in == "formData";
  }

  // Returns `p` itself when it is not a reference, otherwise the global parameter inside root_.
  // Call it only for parameters that passed IsBodyLike: their references begin with
  // "#/parameters/", which the substr below relies on.
  const json::object* Deref(const json::object& p) {
    if (const json::value* r = p.if_contains("$ref"); r && r->is_string()) {
      std::string ref(r->get_string());
      if (auto* ps = ObjOf(root_, "parameters", ""))
        if (const json::value* t = ps->if_contains(ref.substr(13)); t && t->is_object()) return &t->get_object();
      return nullptr;
    }
    return &p;
  }

  // Splits the parameters into ordinary ones, which stay a list, and body-like ones, which
  // together with those of the path end up in a single "requestBody".
  json::value Operation(const json::object& op, const std::string& at,
                        const std::vector<std::pair<json::object, std::string>>& commonBody) {
    json::object out;
    for (const char* k : {"operationId", "summary", "description"})
      if (auto s = StrOf(op, k, at); !s.empty()) out[k] = s;
    if (auto* tags = ArrOf(op, "tags", at)) {
      // Called only for its check: it throws if a tag is not a string. The array itself is copied
      // on the next line.
      StrsOf(op, "tags", at);
      out["tags"] = *tags;
    }
    if (const json::value* d = op.if_contains("deprecated"); d && d->is_bool()) out["deprecated"] = *d;
    if (auto* sec = ArrOf(op, "security", at)) out["security"] = *sec;
    // contains() and not the length decides: an operation that states an empty list overrides the
    // global one, and OrDefault then supplies "application/json" for a body. Only an operation
    // without the member inherits.
    std::vector<std::string> consumes = op.contains("consumes") ? StrsOf(op, "consumes", at) : consumes_;
    std::vector<std::string> produces = op.contains("produces") ? StrsOf(op, "produces", at) : produces_;

    json::array params;
    // The path's parameters go first. A body on the operation is then handled later in the loop
    // and overwrites the one from the path.
    std::vector<std::pair<json::object, std::string>> bodyLike = commonBody;
    if (auto* ps = ArrOf(op, "parameters", at)) {
      for (size_t i = 0; i < ps->size(); ++i) {
        std::string pat = at + "/parameters/" + std::to_string(i);
        if (!(*ps)[i].is_object()) Bad(pat, "expected an object");
        const json::object& p = (*ps)[i].get_object();
        if (IsBodyLike(p, pat)) bodyLike.emplace_back(p, pat);
        else params.push_back(Param(p, pat));
      }
    }
    if (!params.empty()) out["parameters"] = std::move(params);
    std::vector<std::pair<json::object, std::string>> form;
    for (const auto& [p, pat] : bodyLike) {
      const json::object* real = Deref(p);
      if (!real) continue;
      // Reads "in" from the resolved parameter, since the reference itself has none. A body given
      // by reference keeps pointing to its shared component, while an inline one is converted on
      // the spot.
      if (StrOf(*real, "in", pat) == "body") {
        if (const json::value* r = p.if_contains("$ref"); r && r->is_string())
          out["requestBody"] = json::object{{"$ref", "#/components/requestBodies/" + std::string(r->get_string()).substr(13)}};
        else
          out["requestBody"] = BodyFrom(*real, consumes, pat);
      } else {
        // Stores the resolved parameter, because formData has no component in 3.0 that a reference
        // could point to.
        form.emplace_back(*real, pat);
      }
    }
    // Runs after the loop, once all fields are gathered, because they share one schema. A body
    // takes precedence, and the form fields are then left out.
    if (!form.empty() && !out.contains("requestBody")) out["requestBody"] = FormBody(form, consumes);

    json::object responses;
    if (auto* rs = ObjOf(op, "responses", at))
      for (const auto& [k, v] : *rs) responses[k] = ResponseFrom(v, produces, at + "/responses/" + Esc(k));
    // Written even when empty, since "responses" is a required member of a 3.0 operation.
    out["responses"] = std::move(responses);
    return out;
  }

  // Held by reference, so the document must outlive the converter. The pointers from ObjOf, ArrOf
  // and Deref lead into it as well.
  const json::object& root_;
  // The global media types; empty until Run reads them.
  std::vector<std::string> consumes_, produces_;
  // Names from the global "parameters" section, filled by the constructor and only read
  // afterwards.
  std::set<std::string> bodyParams_, formParams_;
};

}  // namespace

// Turns failures into an Error result: standard exceptions thrown during the conversion are caught
// here and do not reach the caller.
Result<json::value> ConvertSwagger2(const json::value& swagger) {
  if (!swagger.is_object()) return Error("swagger 2.0: the document is not an object");
  try {
    // Inside the try block because the constructor already reads the global parameters and can
    // throw on a malformed one.
    Converter c(swagger.get_object());
    return c.Run();
  } catch (const DecodeError& e) {
    return Error(e.what());
  } catch (const std::exception& e) {
    // Other exceptions, such as those of the standard library, know nothing of the document, so
    // the prefix is added here and no location is given.
    return Error(std::string("swagger 2.0: ") + e.what());
  }
}

}  // namespace quivra::openapi
