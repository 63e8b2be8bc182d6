// Builds the document model from a JSON tree and resolves "$ref" (local and relative files).
// Schemas are created once per location and filled from a work list, so neither reference
// cycles nor long reference chains recurse.
#include <boost/json.hpp>
#include <deque>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "openapi/loader.h"
#include "util/files.h"
#include "util/log.h"

namespace quivra::openapi {
namespace json = boost::json;

// The scan is linear and returns the first match. The pointer leads into Properties itself, so it
// is good only as long as that entry stays where it is. Null means the name is not declared here;
// subschemas such as AllOf are not searched.
const SchemaRef* Schema::Property(const std::string& name) const {
  for (const auto& [k, v] : Properties)
    if (k == name) return &v;
  return nullptr;
}
SchemaRef* Schema::Property(const std::string& name) {
  for (auto& [k, v] : Properties)
    if (k == name) return &v;
  return nullptr;
}
// Keeps names unique while preserving order: a name already present has its schema replaced in its
// old position, a new one goes to the end. Setting a, b and then a again leaves the order a, b.
void Schema::SetProperty(const std::string& name, SchemaRef ref) {
  if (SchemaRef* p = Property(name)) {
    *p = std::move(ref);
    return;
  }
  Properties.emplace_back(name, std::move(ref));
}
// Looks at the Required list alone, so a name can be required without having an entry in
// Properties.
bool Schema::IsRequired(const std::string& name) const {
  for (const auto& r : Required)
    if (r == name) return true;
  return false;
}

// The comparison is exact, including case and parameters: "application/json; charset=utf-8" does
// not match an entry named "application/json". The result points into `content` and must not
// outlive it.
const MediaType* FindMediaType(const Content& content, const std::string& name) {
  for (const auto& [k, v] : content)
    if (k == name) return &v;
  return nullptr;
}

// Keys are stored in lower case by ReadPathItem, so the caller has to pass "get"; "GET" yields
// null. The pointer refers to the map's own element.
const Operation* PathItem::Find(const std::string& method) const {
  auto it = Operations.find(method);
  return it == Operations.end() ? nullptr : &it->second;
}

namespace {

// Bounds the loop in Follow, which keeps no record of visited nodes. Without a limit, two
// references that point at each other would spin forever.
constexpr int kMaxRefChain = 64;
// Members of the wrong type named one by one in the log; the rest are counted.
constexpr int kMaxSkipWarnings = 20;

// A copy of a tree value in the default memory: a plain copy would share the tree's memory
// resource and keep the whole decoded document alive as long as the model.
json::value Own(const json::value& v) { return json::value(v, json::storage_ptr()); }

// Escapes one key so that it can be a single segment of a JSON pointer. Working character by
// character keeps the two replacements from touching each other's output: "a/b~c" becomes
// "a~1b~0c", and the path "/pets" becomes "~1pets".
std::string EscapePointer(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Decodes the fragment part of a reference, for instance "Pet%20Owner" to "Pet Owner". A '%'
// without two hex digits after it is copied through unchanged, so "100%" stays "100%" and
// malformed input raises no error.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound lets an escape end exactly at the end of the text: for "%41", i is 0 and 2 < 3
    // holds. Both digits are checked here, which is why stoi below cannot throw. The casts matter
    // because isxdigit is undefined for negative char values.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One decoded document, either the caller's or one reached by reference. `tree` points at this
// object's own member by default, so an instance must not be copied or moved once created; the
// builder holds them through unique_ptr for that reason.
struct SourceFile {
  std::string name;  // for messages
  std::string dir;   // for relative references; empty: none allowed
  json::value owned;               // a referenced file's tree
  const json::value* tree = &owned;  // the main document's tree is the caller's, read in place
};

// A place in a document, carried next to the node being read. It supplies the text of messages,
// and its `file` is what relative references found at that place are resolved against.
struct Location {
  const SourceFile* file = nullptr;
  std::string pointer;  // JSON pointer ("" is the whole file)
  bool operator<(const Location& o) const {
    return file != o.file ? file < o.file : pointer < o.pointer;
  }
};

// Turns a tree into model objects in two phases. The readers walk the document and create the
// objects, while schemas are merely allocated and queued; Drain then fills the queued schemas. An
// instance serves one BuildSchema or Build call, since the caches, the error state and the root
// file belong to that run.
class Builder {
 public:
  Builder(Document& doc, const LoadOptions& opts) : doc_(doc), opts_(opts) {}

  // A standalone schema document: the tree is the schema itself.
  Result<Schema*> BuildSchema(const json::value& tree) {
    // tolerant_ stays false on this route, so the first member of the wrong type makes the whole
    // call fail. `dir` is left empty, which makes FileFor refuse references to other files.
    auto root = std::make_unique<SourceFile>();
    root->name = opts_.Source.empty() ? "schema" : opts_.Source;
    root->tree = &tree;
    // The raw pointer is taken before ownership moves into files_. Moving the unique_ptr does not
    // move the SourceFile, so root_ remains valid for the builder's lifetime.
    root_ = root.get();
    files_[""] = std::move(root);
    SchemaRef r = ReadSchemaRef(*root_->tree, Loc{root_, ""});
    // The schemas have to be filled before failed_ is tested, because errors below the root node
    // appear during the drain.
    Drain();
    if (failed_) return error_;
    // Reached when the root itself is a reference that cannot be followed. A broken reference
    // deeper in the schema does not fail the call; it leaves a SchemaRef with its text and a null
    // Value.
    if (!r.Value) return Error(root_->name + ": the schema cannot be resolved");
    return r.Value;
  }

  Status Build(const json::value& tree) {
    // Must be set before the first member is read, as Fail consults it to choose between a warning
    // and an error.
    tolerant_ = true;
    auto root = std::make_unique<SourceFile>();
    root->name = opts_.Source.empty() ? "document" : opts_.Source;
    root->dir = opts_.BaseDir;
    root->tree = &tree;
    root_ = root.get();
    files_[""] = std::move(root);
    const json::value& r = *root_->tree;
    // A root that is not an object is the one shape problem that still stops a document load,
    // tolerant mode or not.
    if (!r.is_object()) return Error(root_->name + ": the document is not an object");
    const json::object& o = r.get_object();
    Loc at{root_, ""};

    doc_.OpenApi = Str(o, "openapi", at);
    if (auto* info = Obj(o, "info", at)) {
      Loc il = Child(at, "info");
      doc_.Info_.Title = Str(*info, "title", il);
      doc_.Info_.Summary = Str(*info, "summary", il);
      doc_.Info_.Description = Str(*info, "description", il);
      doc_.Info_.Version = Str(*info, "version", il);
    }
    if (auto* servers = Arr(o, "servers", at)) ReadServers(*servers, Child(at, "servers"), doc_.Servers);
    // Whether components or paths are read first does not affect sharing. A reference leads to the
    // target node, and whichever reader gets there first creates the instance that later ones find
    // in the cache.
    if (auto* comps = Obj(o, "components", at)) ReadComponents(*comps, Child(at, "components"));
    if (auto* sec = o.if_contains("security"); sec && !sec->is_null())
      doc_.Security = ReadSecurity(*sec, Child(at, "security"));
    if (auto* paths = o.if_contains("paths"); paths && !paths->is_null()) {
      Loc pl = Child(at, "paths");
      if (!paths->is_object()) {
        Fail(pl, "expected an object");
      } else {
        // Set for an empty object too, which lets callers tell "paths": {} from a document where
        // the member is absent, null or of the wrong type.
        doc_.HasPaths = true;
        for (const auto& [k, v] : paths->get_object()) {
          std::string key(k);
          if (key.rfind("x-", 0) == 0) continue;  // extensions, not paths
          if (v.is_null()) {
            // The template is kept with a null item instead of being dropped. ReadPathItem can
            // also return null, for a broken reference or a wrong type, so users of Paths have to
            // check the item.
            doc_.Paths[key] = nullptr;
            continue;
          }
          doc_.Paths[key] = ReadPathItem(v, Child(pl, key));
        }
      }
    }
    // Runs after the walk has queued its schemas and before the skip total is reported, since
    // filling schemas can skip further members.
    Drain();
    // Covers the places Fail counted but did not log. With 25 skipped places, 20 were named one by
    // one and this reports the other 5.
    if (skipped_ > kMaxSkipWarnings)
      log::Warn("⚠️  more OpenAPI document members of the wrong type skipped",
                {{"count", skipped_ - kMaxSkipWarnings}, {"file", root_->name}});
    if (failed_) return error_;
    return Ok();
  }

 private:
  using Loc = Location;
  // What was read, by the node it was read from: one instance per place in the document(s),
  // however many references reach it. The trees outlive the builder's reading.
  template <class V>
  using NodeMap = std::unordered_map<const json::value*, V>;

  // Extends the pointer by one escaped segment and keeps the file: "/paths" with the key "/pets"
  // gives "/paths/~1pets". The overload below appends an array index, which needs no escaping.
  Loc Child(const Loc& l, std::string_view key) const { return {l.file, l.pointer + "/" + EscapePointer(key)}; }
  Loc Child(const Loc& l, size_t i) const { return {l.file, l.pointer + "/" + std::to_string(i)}; }

  // A member of the wrong type. In a document it is passed over with a warning naming its place,
  // so one odd member does not cost the whole API; a standalone schema fails.
  void Fail(const Loc& l, const std::string& what) {
    // Tolerant mode returns before failed_ is touched, so a document load continues and the
    // accessor's empty result stands in for the bad member.
    if (tolerant_) {
      std::string place = (l.file ? l.file->name : std::string()) + "#" + l.pointer;
      // The same place can be read more than once, for example when several references lead to one
      // node of the wrong type. Testing the set before counting makes skipped_ a number of
      // distinct places.
      if (!skippedAt_.insert(place).second) return;  // one warning per place
      if (++skipped_ <= kMaxSkipWarnings)
        log::Warn("⚠️  OpenAPI document member of the wrong type skipped",
                  {{"at", "#" + (l.pointer.empty() ? std::string("/") : l.pointer)},
                   {"file", l.file ? l.file->name : std::string("document")},
                   {"reason", what}});
      return;
    }
    // The first error wins. Readers carry on after a failure until control gets back to Drain or
    // the caller, and later errors must not replace the one that is reported.
    if (failed_) return;
    failed_ = true;
    std::string where = l.file ? l.file->name : std::string("document");
    error_ = Error(where + ": at #" + (l.pointer.empty() ? "/" : l.pointer) + ": " + what);
  }

  // Typed member access; a member of the wrong type records an error and reads as absent.
  std::string Str(const json::object& o, std::string_view key, const Loc& at) {
    // Absent and null both read as an empty string without complaint. A caller that must
    // distinguish an empty value from a missing one has to look at the member itself, as
    // ReadServers does for "default".
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) {
      Fail(Child(at, key), "expected a string");
      return {};
    }
    return std::string(v->get_string());
  }
  bool Bool(const json::object& o, std::string_view key, const Loc& at, bool* present = nullptr) {
    const json::value* v = o.if_contains(key);
    // `present` is true just for a real boolean, so null and wrong types count as not given. It is
    // written before the early returns and therefore set on each path.
    if (present) *present = v && v->is_bool();
    if (!v || v->is_null()) return false;
    if (!v->is_bool()) {
      Fail(Child(at, key), "expected a boolean");
      return false;
    }
    return v->get_bool();
  }
  const json::object* Obj(const json::object& o, std::string_view key, const Loc& at) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      Fail(Child(at, key), "expected an object");
      return nullptr;
    }
    return &v->get_object();
  }
  const json::array* Arr(const json::object& o, std::string_view key, const Loc& at) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) {
      Fail(Child(at, key), "expected an array");
      return nullptr;
    }
    return &v->get_array();
  }
  std::vector<std::string> StrList(const json::object& o, std::string_view key, const Loc& at) {
    std::vector<std::string> out;
    if (auto* a = Arr(o, key, at)) {
      for (size_t i = 0; i < a->size(); ++i) {
        // A non-string element is reported with its index and left out, so later elements move up:
        // ["a", 3, "b"] gives a, b in tolerant mode.
        if (!(*a)[i].is_string()) {
          Fail(Child(Child(at, key), i), "expected a string");
          continue;
        }
        out.emplace_back((*a)[i].get_string());
      }
    }
    return out;
  }
  std::optional<double> Num(const json::object& o, std::string_view key, const Loc& at) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number()) {
      Fail(Child(at, key), "expected a number");
      return std::nullopt;
    }
    return v->to_number<double>();
  }
  std::optional<uint64_t> Count(const json::object& o, std::string_view key, const Loc& at) {
    auto d = Num(o, key, at);
    if (!d) return std::nullopt;
    // Clamps before the cast, because converting a negative or too large double to uint64_t is
    // undefined. The upper test sits a little below 2^64, about 1.845e19. Fractions are cut off:
    // 2.7 becomes 2, and -1 becomes 0.
    if (*d < 0) return 0;
    if (*d > 1.8e19) return UINT64_MAX;
    return static_cast<uint64_t>(*d);
  }

  // ---- references ----

  bool InsideRoot(const std::filesystem::path& canon) {
    // The directory is resolved once, on first use, and cached. On failure an empty path is
    // stored, and the test that follows then refuses every file.
    if (!rootDir_) {
      std::error_code ec;
      auto r = std::filesystem::weakly_canonical(std::filesystem::absolute(opts_.BaseDir, ec), ec);
      rootDir_ = ec ? std::filesystem::path() : r;
    }
    if (rootDir_->empty()) return false;
    // Compares whole path components, not text. With the root /srv/api, the file
    // /srv/api/common/a.yaml passes, while /srv/api-old/a.yaml fails at the third component
    // although its text begins the same way.
    auto c = canon.begin();
    for (auto p = rootDir_->begin(); p != rootDir_->end(); ++p, ++c) {
      // A directory written with a trailing separator iterates with an empty last component, which
      // would match no component of the file's path.
      if (p->empty() && std::next(p) == rootDir_->end()) return true;  // trailing separator
      if (c == canon.end() || *c != *p) return false;
    }
    return true;
  }

  // Finds or loads the file a reference names; null leaves the reference unresolved. A relative
  // path is taken from the directory of the file holding the reference, which for nested files may
  // differ from the main document's, yet InsideRoot measures against the main document's directory
  // throughout.
  const SourceFile* FileFor(const SourceFile* from, const std::string& path) {
    if (from->dir.empty()) return nullptr;
    std::filesystem::path p(path);
    if (p.is_relative()) p = std::filesystem::path(from->dir) / p;
    std::error_code ec;
    auto canon = std::filesystem::weakly_canonical(p, ec);
    if (ec) return nullptr;
    // The canonical path is the cache key, so "a.yaml" and "./sub/../a.yaml" share one SourceFile.
    // That matters beyond speed: the caches of read objects are keyed by node address, and a
    // second copy of the tree would produce second instances.
    std::string key = canon.string();
    if (auto it = files_.find(key); it != files_.end()) return it->second.get();
    // Files that failed are remembered, so many references to one missing file cause a single read
    // attempt and a single warning.
    if (failedFiles_.count(key)) return nullptr;
    // Only files in the document's own directory tree are read (symlinks resolved), so a document
    // cannot pull other local files into the catalogue.
    if (!InsideRoot(canon)) {
      log::Warn("reference outside the document's directory is not followed", {{"file", key}});
      failedFiles_.insert(key);
      return nullptr;
    }
    auto bytes = ReadFile(key);
    if (!bytes.ok()) {
      log::Warn("referenced document cannot be read", {{"file", key}, {"error", bytes.error()}});
      failedFiles_.insert(key);
      return nullptr;
    }
    auto tree = DecodeTree(*bytes, key);
    if (!tree.ok()) {
      log::Warn("referenced document cannot be decoded", {{"file", key}, {"error", tree.error()}});
      failedFiles_.insert(key);
      return nullptr;
    }
    auto f = std::make_unique<SourceFile>();
    f->name = key;
    f->dir = std::filesystem::path(key).parent_path().string();
    // The tree reaches its final place before any node address is taken from it. Those addresses
    // become cache keys and queue entries, so `owned` must not be changed afterwards.
    f->owned = std::move(*tree);
    const SourceFile* raw = f.get();
    files_[key] = std::move(f);
    return raw;
  }

  // Resolves a "$ref" text seen in `from`; false when it cannot be resolved.
  bool Resolve(const SourceFile* from, const std::string& ref, Loc& out, const json::value*& node) {
    // Splits at the first '#', then decodes the fragment.
    // "common.yaml#/components/schemas/Pet%20Owner" gives the file "common.yaml" and the pointer
    // "/components/schemas/Pet Owner". Without a '#' the text is a file name and the target is
    // that file's whole tree.
    size_t hash = ref.find('#');
    std::string file = hash == std::string::npos ? ref : ref.substr(0, hash);
    std::string frag = hash == std::string::npos ? "" : PercentDecode(ref.substr(hash + 1));
    const SourceFile* target = from;
    if (!file.empty()) {
      // References with a URL scheme are not fetched; they count as unresolved.
      if (file.find("://") != std::string::npos) return false;
      target = FileFor(from, file);
      if (!target) return false;
    }
    // Just JSON pointers are supported as fragments. A plain name such as "#Pet" is refused.
    if (!frag.empty() && frag[0] != '/') return false;
    boost::system::error_code ec;
    const json::value* v = frag.empty() ? target->tree : target->tree->find_pointer(frag, ec);
    if (!v || ec) return false;
    out = {target, frag};
    node = v;
    return true;
  }

  void Unresolved(const Loc& at, const std::string& ref) {
    // Warnings are limited to one per reference text, so a missing component used by a hundred
    // operations is logged once, with the place that met it first.
    if (warned_.insert(ref).second)
      log::Warn("unresolved reference in OpenAPI document",
                {{"ref", ref}, {"at", "#" + at.pointer}, {"file", at.file ? at.file->name : ""}});
  }

  // Follows "$ref" members from `node` until a node without one; false when a link is broken.
  bool Follow(Loc& at, const json::value*& node, std::string* firstRef) {
    // Moves `at` and `node` forward together, so on return they describe the final target, not the
    // reference. Members beside "$ref" are not looked at. With the limit of 64, a chain of 63
    // links still succeeds: the last pass finds the node without a reference.
    for (int i = 0; i < kMaxRefChain; ++i) {
      if (!node->is_object()) return true;
      const json::value* r = node->get_object().if_contains("$ref");
      if (!r) return true;
      if (!r->is_string()) {
        Fail(Child(at, "$ref"), "expected a string");
        return false;
      }
      std::string ref(r->get_string());
      // Stores the first link's text, before it is resolved. The model thus shows the name the
      // document used, even where the link is broken or leads on to another reference.
      if (firstRef && firstRef->empty()) *firstRef = ref;
      Loc next;
      const json::value* target = nullptr;
      if (!Resolve(at.file, ref, next, target)) {
        Unresolved(at, ref);
        return false;
      }
      // From here on relative references resolve against the target's file, because the next pass
      // hands at.file to Resolve.
      at = next;
      node = target;
    }
    Unresolved(at, "(reference chain too long)");
    return false;
  }

  // ---- schemas ----

  SchemaRef ReadSchemaRef(const json::value& node, const Loc& at) {
    SchemaRef out;
    Loc l = at;
    const json::value* n = &node;
    // On a broken chain the result carries the reference text with a null Value, so whoever uses a
    // SchemaRef must check Value.
    if (!Follow(l, n, &out.Ref)) return out;
    if (n->is_bool()) {
      // true/false schemas: an empty schema or one that accepts nothing.
      Schema* s = doc_.Arena->New();
      if (!n->get_bool()) s->Not.Value = doc_.Arena->New();
      out.Value = s;
      return out;
    }
    if (!n->is_object()) {
      Fail(l, "expected a schema object");
      return out;
    }
    auto it = schemas_.find(n);
    if (it != schemas_.end()) {
      out.Value = it->second;
      return out;
    }
    Schema* s = doc_.Arena->New();
    // Registered before it is filled. A schema that refers to itself finds this entry when its
    // properties are read and receives the same pointer, which is how cycles end.
    schemas_.emplace(n, s);
    pending_.push_back({s, l, n});
    out.Value = s;
    return out;
  }

  void Drain() {
    // Filling a schema may queue more, so the loop runs until nothing new turns up. Depth in the
    // document becomes queue length instead of call depth. In strict mode the first error ends it,
    // leaving the remaining schemas empty.
    while (!pending_.empty() && !failed_) {
      // Copied out because pop_front destroys the queue's element while its location and node are
      // still needed.
      auto job = pending_.front();
      pending_.pop_front();
      FillSchema(*job.schema, job.node->get_object(), job.at);
    }
  }

  // Keeps one entry per array element, including those whose Value is null, so positions match the
  // document.
  std::vector<SchemaRef> SchemaList(const json::object& o, std::string_view key, const Loc& at) {
    std::vector<SchemaRef> out;
    if (auto* a = Arr(o, key, at)) {
      Loc l = Child(at, key);
      for (size_t i = 0; i < a->size(); ++i) out.push_back(ReadSchemaRef((*a)[i], Child(l, i)));
    }
    return out;
  }

  void FillSchema(Schema& s, const json::object& o, const Loc& at) {
    // Both spellings end up as a list: "string" becomes one entry, and ["string", "null"] becomes
    // two.
    if (const json::value* t = o.if_contains("type"); t && !t->is_null()) {
      if (t->is_string()) {
        s.Type.emplace_back(t->get_string());
      } else if (t->is_array()) {
        s.Type = StrList(o, "type", at);
      } else {
        Fail(Child(at, "type"), "expected a string or an array of strings");
      }
    }
    s.Nullable = Bool(o, "nullable", at);
    s.Title = Str(o, "title", at);
    s.Description = Str(o, "description", at);
    s.Format = Str(o, "format", at);
    s.Pattern = Str(o, "pattern", at);
    if (auto* props = Obj(o, "properties", at)) {
      Loc pl = Child(at, "properties");
      for (const auto& [k, v] : *props) s.SetProperty(std::string(k), ReadSchemaRef(v, Child(pl, k)));
    }
    s.Required = StrList(o, "required", at);
    if (const json::value* items = o.if_contains("items"); items && !items->is_null()) {
      if (items->is_array()) {
        // Tuple form of older drafts: the positions are prefix items.
        if (o.if_contains("prefixItems") == nullptr) s.PrefixItems = SchemaList(o, "items", at);
      } else {
        s.Items = ReadSchemaRef(*items, Child(at, "items"));
      }
    }
    // When both members exist, prefixItems decides the positions and an array under "items" is
    // ignored. An "items" schema that is not an array is kept beside them in Items.
    if (o.if_contains("prefixItems")) s.PrefixItems = SchemaList(o, "prefixItems", at);
    if (const json::value* ap = o.if_contains("additionalProperties"); ap && !ap->is_null()) {
      // The boolean form sets a flag and the schema form fills the reference. With the member
      // absent, both keep the defaults of Schema.
      if (ap->is_bool()) s.AdditionalPropertiesAllowed = ap->get_bool();
      else s.AdditionalProperties = ReadSchemaRef(*ap, Child(at, "additionalProperties"));
    }
    s.AllOf = SchemaList(o, "allOf", at);
    s.AnyOf = SchemaList(o, "anyOf", at);
    s.OneOf = SchemaList(o, "oneOf", at);
    if (const json::value* n = o.if_contains("not"); n && !n->is_null()) s.Not = ReadSchemaRef(*n, Child(at, "not"));
    if (auto* d = Obj(o, "discriminator", at)) {
      Loc dl = Child(at, "discriminator");
      Discriminator disc;
      disc.PropertyName = Str(*d, "propertyName", dl);
      if (auto* m = Obj(*d, "mapping", dl)) {
        for (const auto& [k, v] : *m)
          if (v.is_string()) disc.Mapping[std::string(k)] = std::string(v.get_string());
      }
      s.Discriminator_ = std::move(disc);
    }
    if (auto* e = Arr(o, "enum", at)) {
      s.Enum.reserve(e->size());
      for (const auto& v : *e) s.Enum.push_back(Own(v));
    }
    // No null check here, unlike for most members: null is a legitimate constant, and "const":
    // null must not read as absent. The same holds for "example" and "default" below.
    if (const json::value* c = o.if_contains("const")) s.Const = Own(*c);
    // The single "example" takes precedence. Otherwise the first element of an "examples" array is
    // used; an empty array, or one given as another type, is passed over silently.
    if (const json::value* ex = o.if_contains("example")) {
      s.Example = Own(*ex);
    } else if (const json::value* exs = o.if_contains("examples"); exs && exs->is_array() && !exs->get_array().empty()) {
      s.Example = Own(exs->get_array()[0]);
    }
    if (const json::value* d = o.if_contains("default")) s.Default = Own(*d);
    s.Minimum = Num(o, "minimum", at);
    s.Maximum = Num(o, "maximum", at);
    // Accepts the boolean flag and the numeric bound. {"minimum": 0, "exclusiveMinimum": true} and
    // {"exclusiveMinimum": 0} both end as Minimum 0 with the flag set. This has to follow the
    // plain bounds, whose assignment would otherwise clear the numeric form again.
    if (const json::value* em = o.if_contains("exclusiveMinimum"); em && !em->is_null()) {
      if (em->is_bool()) s.ExclusiveMinimum = em->get_bool();
      else if (em->is_number()) s.Minimum = em->to_number<double>(), s.ExclusiveMinimum = true;
      else Fail(Child(at, "exclusiveMinimum"), "expected a boolean or a number");
    }
    if (const json::value* em = o.if_contains("exclusiveMaximum"); em && !em->is_null()) {
      if (em->is_bool()) s.ExclusiveMaximum = em->get_bool();
      else if (em->is_number()) s.Maximum = em->to_number<double>(), s.ExclusiveMaximum = true;
      else Fail(Child(at, "exclusiveMaximum"), "expected a boolean or a number");
    }
    s.MultipleOf = Num(o, "multipleOf", at);
    s.MinLength = Count(o, "minLength", at);
    s.MaxLength = Count(o, "maxLength", at);
    s.MinItems = Count(o, "minItems", at);
    s.MaxItems = Count(o, "maxItems", at);
    s.MinProperties = Count(o, "minProperties", at);
    s.MaxProperties = Count(o, "maxProperties", at);
    s.UniqueItems = Bool(o, "uniqueItems", at);
    s.Deprecated = Bool(o, "deprecated", at);
    s.ReadOnly = Bool(o, "readOnly", at);
    s.WriteOnly = Bool(o, "writeOnly", at);
  }

  // ---- other components ----

  Content ReadContent(const json::object& o, const Loc& at) {
    Content out;
    auto* c = Obj(o, "content", at);
    if (!c) return out;
    Loc cl = Child(at, "content");
    for (const auto& [k, v] : *c) {
      Loc ml = Child(cl, k);
      MediaType mt;
      // An entry given as null or with a wrong type is still added, without a schema, so the media
      // type remains visible in the list.
      if (v.is_object()) {
        const json::object& m = v.get_object();
        if (const json::value* s = m.if_contains("schema"); s && !s->is_null()) mt.Schema = ReadSchemaRef(*s, Child(ml, "schema"));
        if (const json::value* ex = m.if_contains("example")) mt.Example = Own(*ex);
        // Copied into default memory for the same reason as in Own; the object constructor is used
        // because the field holds an object, not a value.
        if (auto* enc = Obj(m, "encoding", ml)) mt.Encoding = json::object(*enc, json::storage_ptr());
      } else if (!v.is_null()) {
        Fail(ml, "expected an object");
      }
      out.emplace_back(std::string(k), std::move(mt));
    }
    return out;
  }

  template <class T>
  using Reader = std::shared_ptr<T> (Builder::*)(const json::object&, const Loc&);

  // Reads an object that may be a "$ref" to a shared component; one instance per location.
  template <class T>
  std::shared_ptr<T> ReadShared(const json::value& node, const Loc& at, std::string* ref,
                                NodeMap<std::shared_ptr<T>>& cache, Reader<T> reader) {
    // The cache lookup comes after the reference has been followed, so a component and the
    // references to it meet at one node and share one object. Changing that object through one
    // holder changes it for the others.
    Loc l = at;
    const json::value* n = &node;
    if (!Follow(l, n, ref)) return nullptr;
    if (n->is_null()) return nullptr;
    if (!n->is_object()) {
      Fail(l, "expected an object");
      return nullptr;
    }
    if (auto it = cache.find(n); it != cache.end()) return it->second;
    auto v = (this->*reader)(n->get_object(), l);
    // Storing after the reader has run is sufficient here: the readers passed in reach schemas,
    // which are queued, but do not come back to ReadShared. A reader that did would need to
    // register first, as ReadSchemaRef does.
    cache.emplace(n, v);
    return v;
  }

  std::shared_ptr<Parameter> ParameterAt(const json::object& o, const Loc& at) {
    auto p = std::make_shared<Parameter>();
    p->Name = Str(o, "name", at);
    p->In = Str(o, "in", at);
    p->Description = Str(o, "description", at);
    p->Style = Str(o, "style", at);
    bool hasExplode = false;
    bool ex = Bool(o, "explode", at, &hasExplode);
    // An explicit false differs from no statement at all, so the optional stays empty unless a
    // boolean was present.
    if (hasExplode) p->Explode = ex;
    p->Required = Bool(o, "required", at);
    p->Deprecated = Bool(o, "deprecated", at);
    if (const json::value* s = o.if_contains("schema"); s && !s->is_null()) p->Schema = ReadSchemaRef(*s, Child(at, "schema"));
    p->ContentTypes = ReadContent(o, at);
    return p;
  }
  std::shared_ptr<RequestBody> BodyAt(const json::object& o, const Loc& at) {
    auto b = std::make_shared<RequestBody>();
    b->Description = Str(o, "description", at);
    b->Required = Bool(o, "required", at);
    b->ContentTypes = ReadContent(o, at);
    return b;
  }
  std::shared_ptr<Response> ResponseAt(const json::object& o, const Loc& at) {
    auto r = std::make_shared<Response>();
    r->Description = Str(o, "description", at);
    r->ContentTypes = ReadContent(o, at);
    return r;
  }

  ParameterRef ReadParameter(const json::value& v, const Loc& at) {
    ParameterRef r;
    r.Value = ReadShared<Parameter>(v, at, &r.Ref, params_, &Builder::ParameterAt);
    return r;
  }
  std::vector<ParameterRef> ReadParameters(const json::object& o, const Loc& at) {
    std::vector<ParameterRef> out;
    if (auto* a = Arr(o, "parameters", at)) {
      Loc l = Child(at, "parameters");
      // A parameter that could not be read keeps its slot with a null Value, and with Ref filled
      // if it was a reference.
      for (size_t i = 0; i < a->size(); ++i) out.push_back(ReadParameter((*a)[i], Child(l, i)));
    }
    return out;
  }

  std::vector<SecurityRequirement> ReadSecurity(const json::value& v, const Loc& at) {
    std::vector<SecurityRequirement> out;
    if (!v.is_array()) {
      Fail(at, "expected an array");
      return out;
    }
    const json::array& a = v.get_array();
    for (size_t i = 0; i < a.size(); ++i) {
      Loc l = Child(at, i);
      if (!a[i].is_object()) {
        Fail(l, "expected an object");
        continue;
      }
      // An empty object gives a requirement with no schemes, and it is kept as an entry. Scopes
      // that are not an array read as an empty list, without a warning.
      SecurityRequirement req;
      for (const auto& [k, scopes] : a[i].get_object()) {
        std::vector<std::string> sc;
        if (scopes.is_array())
          for (const auto& s : scopes.get_array())
            if (s.is_string()) sc.emplace_back(s.get_string());
        req.emplace_back(std::string(k), std::move(sc));
      }
      out.push_back(std::move(req));
    }
    return out;
  }

  void ReadServers(const json::array& a, const Loc& at, std::vector<Server>& out) {
    for (size_t i = 0; i < a.size(); ++i) {
      Loc l = Child(at, i);
      if (!a[i].is_object()) {
        Fail(l, "expected an object");
        continue;
      }
      const json::object& so = a[i].get_object();
      Server s;
      s.Url = Str(so, "url", l);
      s.Description = Str(so, "description", l);
      if (auto* vars = Obj(so, "variables", l)) {
        Loc vl = Child(l, "variables");
        for (const auto& [k, v] : *vars) {
          ServerVariable sv;
          if (v.is_object()) {
            Loc kl = Child(vl, k);
            sv.Default = Str(v.get_object(), "default", kl);
            // Str returns the same empty text for a missing default and for "default": "", so
            // presence is tested separately.
            if (const json::value* d = v.get_object().if_contains("default"); d && d->is_string()) sv.HasDefault = true;
            sv.Description = Str(v.get_object(), "description", kl);
            sv.Enum = StrList(v.get_object(), "enum", kl);
          }
          // A variable that is not an object is still listed, with an empty ServerVariable whose
          // HasDefault is false.
          s.Variables.emplace_back(std::string(k), std::move(sv));
        }
      }
      out.push_back(std::move(s));
    }
  }

  void ReadComponents(const json::object& c, const Loc& at) {
    Components comps;
    if (auto* s = Obj(c, "schemas", at)) {
      Loc l = Child(at, "schemas");
      for (const auto& [k, v] : *s) comps.Schemas[std::string(k)] = ReadSchemaRef(v, Child(l, k));
    }
    if (auto* p = Obj(c, "parameters", at)) {
      Loc l = Child(at, "parameters");
      for (const auto& [k, v] : *p)
        comps.Parameters[std::string(k)] = ReadShared<Parameter>(v, Child(l, k), nullptr, params_, &Builder::ParameterAt);
    }
    if (auto* b = Obj(c, "requestBodies", at)) {
      Loc l = Child(at, "requestBodies");
      for (const auto& [k, v] : *b)
        comps.RequestBodies[std::string(k)] = ReadShared<RequestBody>(v, Child(l, k), nullptr, bodies_, &Builder::BodyAt);
    }
    if (auto* r = Obj(c, "responses", at)) {
      Loc l = Child(at, "responses");
      for (const auto& [k, v] : *r)
        comps.Responses[std::string(k)] = ReadShared<Response>(v, Child(l, k), nullptr, responses_, &Builder::ResponseAt);
    }
    // The optional becomes engaged once the member is present and not null, even if no scheme
    // could be read. An empty map and an absent section are therefore different states.
    if (const json::value* ss = c.if_contains("securitySchemes"); ss && !ss->is_null()) {
      Loc l = Child(at, "securitySchemes");
      std::map<std::string, SecurityScheme> schemes;
      if (!ss->is_object()) {
        Fail(l, "expected an object");
      } else {
        for (const auto& [k, v] : ss->get_object()) {
          Loc kl = Child(l, k);
          const json::value* n = &v;
          Loc rl = kl;
          // Schemes behind a broken reference, or whose target is not an object, are left out of
          // the map. After Follow, `rl` is the target's place, so messages name the definition and
          // not the reference.
          if (!Follow(rl, n, nullptr) || !n->is_object()) continue;
          const json::object& so = n->get_object();
          SecurityScheme s;
          s.Type = Str(so, "type", rl);
          s.Scheme = Str(so, "scheme", rl);
          s.Name = Str(so, "name", rl);
          s.In = Str(so, "in", rl);
          s.BearerFormat = Str(so, "bearerFormat", rl);
          s.Description = Str(so, "description", rl);
          schemes[std::string(k)] = std::move(s);
        }
      }
      comps.SecuritySchemes = std::move(schemes);
    }
    doc_.Components_ = std::move(comps);
  }

  // Path items are not cached: two paths that refer to one item get separate PathItem objects. The
  // parameters, bodies, responses and object schemas inside are still shared through the node
  // caches.
  std::shared_ptr<PathItem> ReadPathItem(const json::value& v, const Loc& at) {
    Loc l = at;
    const json::value* n = &v;
    if (!Follow(l, n, nullptr)) return nullptr;
    if (n->is_null()) return nullptr;
    if (!n->is_object()) {
      Fail(l, "expected an object");
      return nullptr;
    }
    const json::object& o = n->get_object();
    auto item = std::make_shared<PathItem>();
    item->Summary = Str(o, "summary", l);
    item->Description = Str(o, "description", l);
    item->Parameters = ReadParameters(o, l);
    // Looking up fixed names leaves other members of the item, such as extensions, untouched. The
    // match is case-sensitive. Operations is a map, so iterating it gives alphabetical order, not
    // the order of this list.
    static const char* kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace", "connect"};
    for (const char* m : kMethods) {
      const json::value* ov = o.if_contains(m);
      if (!ov || ov->is_null()) continue;
      Loc ol = Child(l, m);
      if (!ov->is_object()) {
        Fail(ol, "expected an object");
        continue;
      }
      item->Operations[m] = ReadOperation(ov->get_object(), ol);
    }
    return item;
  }

  Operation ReadOperation(const json::object& o, const Loc& at) {
    Operation op;
    op.OperationId = Str(o, "operationId", at);
    op.Summary = Str(o, "summary", at);
    op.Description = Str(o, "description", at);
    op.Tags = StrList(o, "tags", at);
    op.Deprecated = Bool(o, "deprecated", at);
    op.Parameters = ReadParameters(o, at);
    // Three outcomes can be told apart: no body leaves Ref and Value empty, a broken reference
    // sets Ref with a null Value, and a readable body sets Value.
    if (const json::value* b = o.if_contains("requestBody"); b && !b->is_null())
      op.Body.Value = ReadShared<RequestBody>(*b, Child(at, "requestBody"), &op.Body.Ref, bodies_, &Builder::BodyAt);
    if (auto* rs = Obj(o, "responses", at)) {
      Loc rl = Child(at, "responses");
      for (const auto& [k, v] : *rs) {
        if (k.size() >= 2 && k[0] == 'x' && k[1] == '-') continue;  // extensions, not statuses
        ResponseRef r;
        // A null response keeps its status key with a null Value, so the status still counts as
        // declared.
        if (!v.is_null()) r.Value = ReadShared<Response>(v, Child(rl, k), &r.Ref, responses_, &Builder::ResponseAt);
        op.Responses[std::string(k)] = std::move(r);
      }
    }
    // "security": [] yields an engaged, empty list, whereas an absent or null member leaves the
    // optional empty. This lets an operation state that it has no requirements, as opposed to
    // saying nothing.
    if (const json::value* sec = o.if_contains("security"); sec && !sec->is_null())
      op.Security = ReadSecurity(*sec, Child(at, "security"));
    return op;
  }

  // A schema waiting to be filled. ReadSchemaRef queues object nodes alone, which Drain relies on
  // when it calls get_object without a check.
  struct Job {
    Schema* schema;
    Loc at;
    const json::value* node;
  };

  Document& doc_;
  const LoadOptions& opts_;
  // Keyed by canonical path, with the main document under the empty key. It keeps the trees of
  // referenced files alive while node addresses into them are in use.
  std::map<std::string, std::unique_ptr<SourceFile>> files_;
  std::optional<std::filesystem::path> rootDir_;  // the main document's directory, resolved
  std::set<std::string> failedFiles_;
  const SourceFile* root_ = nullptr;
  // The schemas belong to the document's arena; these pointers are borrowed. The three maps below
  // share ownership with the model.
  NodeMap<Schema*> schemas_;
  NodeMap<std::shared_ptr<Parameter>> params_;
  NodeMap<std::shared_ptr<RequestBody>> bodies_;
  NodeMap<std::shared_ptr<Response>> responses_;
  std::deque<Job> pending_;
  std::set<std::string> warned_;
  bool failed_ = false;
  Error error_;
  bool tolerant_ = false;
  int skipped_ = 0;
  std::set<std::string> skippedAt_;
};

}  // namespace

Result<std::shared_ptr<Document>> LoadDocument(const json::value& tree, const LoadOptions& options) {
  auto doc = std::make_shared<Document>();
  try {
    // The builder holds references to the document and the options, so both must outlive it. The
    // tree is needed for the duration of the call alone: strings are copied and JSON values go
    // through Own.
    Builder b(*doc, options);
    Status st = b.Build(tree);
    if (!st.ok()) return st.error();
  } catch (const std::exception& e) {
    return Error((options.Source.empty() ? std::string("document") : options.Source) + ": " + e.what());
  }
  return doc;
}

Result<std::shared_ptr<const Schema>> SchemaFromJson(const json::value& schema, const std::string& source) {
  Document holder;
  LoadOptions opts;
  opts.Source = source;
  try {
    Builder b(holder, opts);
    auto s = b.BuildSchema(schema);
    if (!s.ok()) return s.error();
    // `holder` dies on return, and its arena would go with it. Share returns a pointer that keeps
    // the arena alive, and with it the subschemas that the result points to.
    return holder.Arena->Share(*s);
  } catch (const std::exception& e) {
    return Error(source + ": " + e.what());
  }
}

Result<std::shared_ptr<Document>> LoadDocumentFromBytes(std::string_view bytes, const LoadOptions& options) {
  auto tree = DecodeTree(bytes, options.Source.empty() ? "document" : options.Source);
  if (!tree.ok()) return tree.error();
  // The decoded tree is a local and is released when this returns, which is possible because the
  // model keeps no pointers into it.
  return LoadDocument(*tree, options);
}

Result<std::shared_ptr<Document>> LoadDocumentFromFile(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  LoadOptions opts;
  opts.Source = path;
  std::error_code ec;
  // Made absolute first because a bare name has no parent: "api.yaml" would give an empty BaseDir,
  // and that switches off references to other files. Messages keep the path as the caller wrote
  // it.
  auto abs = std::filesystem::absolute(path, ec);
  opts.BaseDir = (ec ? std::filesystem::path(path) : abs).parent_path().string();
  return LoadDocumentFromBytes(*bytes, opts);
}

}  // namespace quivra::openapi
