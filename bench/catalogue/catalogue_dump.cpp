// Prints what an import stored for each SDK function of one OpenAPI document: its declarations and
// the shared types each one reaches. Two builds that print the same text for a document give the
// same search_docs answers for it, so this checks that a change to the import keeps them. The
// shared types are printed as a count and a hash of their texts (a large document's functions
// reach thousands each).
//
//   catalogue_dump FILE [SERVER_URL]
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "catalogue/catalogue.h"
#include "util/log.h"

namespace {

uint64_t Fnv(uint64_t h, const std::string& s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return (h ^ 0xff) * 1099511628211ull;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quivra;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [SERVER_URL]\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::Level::Error);
  config::Config conf;
  config::OpenApi api;
  api.FilePath = argv[1];
  api.ServerName = argc > 2 ? argv[2] : "https://api.example.invalid";
  api.AllowDestructive = true;
  // Dummy credentials, whatever the document asks for: nothing is called.
  api.ApiAuthToken = api.ApiAuthUser = api.ApiAuthPasswd = api.ApiAuthKey = "dummy";
  conf.OpenApiConf = config::OpenApiConfig{{api}};
  catalogue::Catalogue cat;
  if (Status st = catalogue::LoadOpenApiSpec(conf, cat); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::unordered_map<const config::SharedType*, uint64_t> hashes;
  for (const auto& m : cat.ToolMetaData) {
    std::printf("=== %s\n%s%s", m.Name.c_str(), m.InputTs.c_str(), m.OutputTs.c_str());
    for (const auto* list : {&m.InputSharedTypes, &m.OutputSharedTypes}) {
      uint64_t h = 14695981039346656037ull;
      size_t n = 0;
      for (const auto& t : *list) {
        auto [it, fresh] = hashes.try_emplace(t.get(), 0);
        if (fresh) it->second = Fnv(Fnv(14695981039346656037ull, t->Name), t->Declaration);
        h = (h ^ it->second) * 1099511628211ull;
        ++n;
      }
      std::printf("--- %zu shared types %016llx\n", n, static_cast<unsigned long long>(h));
    }
  }
  return 0;
}
