// Randomised documents: the test documents mutated at random (wrong member types, missing
// members, stray and cyclic references, deep nesting) must import or fail with an error,
// never crash or hang. A fixed seed keeps failures reproducible.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <random>

#include "catalogue/catalogue.h"
#include "catalogue/examples/examples.h"
#include "config/config.h"
#include "openapi/loader.h"
#include "util/files.h"
#include "util/log.h"

namespace quivra {
namespace {

// Damages a JSON tree in place. All choices come from one seeded generator, so the order of the
// Roll calls is part of what a seed reproduces; adding a roll changes every later choice.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  void Mutate(boost::json::value& v, int depth = 0) {
    // Bounds the recursion; anything deeper is left unchanged.
    if (depth > 40) return;
    if (v.is_object()) {
      auto& o = v.get_object();
      // The keys are copied first because erasing or inserting members while iterating over the
      // object would invalidate the iteration.
      std::vector<std::string> keys;
      for (const auto& kv : o) keys.emplace_back(kv.key());
      for (const auto& k : keys) {
        // Rolls 0 to 2 drop the member, 3 to 7 replace it, and the rest descend into it. A
        // replacement is not mutated further in this walk.
        int roll = Roll(100);
        if (roll < 3) o.erase(k);
        else if (roll < 8) o[k] = RandomValue();
        else Mutate(o[k], depth + 1);
      }
      // The reference is added beside the surviving members, or overwrites an existing one, so
      // objects can carry both a reference and their own content.
      if (Roll(100) < 4) o["$ref"] = RandomRef();
    } else if (v.is_array()) {
      for (auto& e : v.get_array()) {
        if (Roll(100) < 5) e = RandomValue();
        else Mutate(e, depth + 1);
      }
    }
  }

 private:
  int Roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  boost::json::value RandomRef() {
    static const char* refs[] = {"#/components/schemas/Pet", "#/components/schemas/Missing", "#/", "#",
                                 "#/paths", "#/definitions/Pet", "other.json#/x", "#/components/schemas/Pet/properties/id",
                                 "", "#/components/parameters/limit"};
    // The bound must equal the number of entries in refs; a larger one would read past the array.
    return boost::json::string(refs[Roll(10)]);
  }

  boost::json::value RandomValue() {
    switch (Roll(8)) {
      case 0: return nullptr;
      case 1: return Roll(2) == 1;
      case 2: return Roll(1000) - 500;
      case 3: return 1.5e300;
      case 4: return "x{y}<z>";
      case 5: return boost::json::array{1, "a", nullptr};
      case 6: {
        // Deep nesting of schemas.
        boost::json::value deep = boost::json::object{{"type", "string"}};
        // Each round wraps the value in a schema object and its properties object, so 200 rounds
        // add 400 levels of JSON.
        for (int i = 0; i < 200; ++i) deep = boost::json::object{{"type", "object"}, {"properties", {{"a", deep}}}};
        return deep;
      }
      default: return boost::json::object{{"$ref", RandomRef()}};
    }
  }

  std::mt19937 rng_;
};

TEST(RandomisedDocumentsTest, ImportNeverCrashes) {
  // Discards the log output of the 180 imports, three documents with 60 seeds each.
  log::SetSink([](std::string_view) {});
  const std::string dir = QUIVRA_TEST_DATA_DIR;
  int imported = 0, refused = 0;
  for (const char* name : {"petstore3.yaml", "petstore2.json", "vars31.yaml"}) {
    auto tree = openapi::DecodeTree(ReadFile(dir + "/" + name).value(), name);
    ASSERT_TRUE(tree) << name;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
      SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
      // Each seed starts from a fresh copy, so damage does not build up and a failing seed can be
      // rerun alone.
      boost::json::value doc = *tree;
      Mutator(seed).Mutate(doc);
      std::string path = ::testing::TempDir() + "random-" + std::to_string(seed) + ".json";
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the import reads it. The name depends on the seed alone, so the next
      // document overwrites it.
      std::ofstream(path) << boost::json::serialize(doc);
      config::Config conf;
      conf.OpenApiConf = config::OpenApiConfig{{config::OpenApi{
          .FilePath = path, .ServerName = "http://127.0.0.1:9", .AllowDestructive = true, .ApiAuthToken = "t",
          .ApiAuthUser = "u", .ApiAuthPasswd = "p", .ApiAuthKey = "k", .NameSpace = "r"}}};
      catalogue::Catalogue cat;
      // A false return is an accepted outcome here; a crash or hang would stop the test program
      // itself.
      if (!catalogue::LoadOpenApiSpec(conf, cat)) {
        ++refused;
        continue;
      }
      ++imported;
      catalogue::BuildSearchIndex(cat);
      // The examples are discarded: what matters is that generation returns for every imported
      // schema, including cyclic or deeply nested ones.
      for (const auto& [fn, tool] : cat.ToolsToCall) (void)examples::GenerateJSONExample(tool.InputSchema.get());
    }
  }
  log::SetSink(nullptr);
  // Both outcomes occur: the mutations are neither all harmless nor all fatal.
  EXPECT_GT(imported, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quivra
