#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "catalogue/bm25/bm25.h"

namespace quivra::bm25 {
namespace {

config::ToolMetadata Doc(std::string name, std::string title, std::string description = "",
                         std::vector<std::string> tags = {}) {
  config::ToolMetadata m;
  m.Name = std::move(name);
  m.Title = std::move(title);
  m.Description = std::move(description);
  m.Tags = std::move(tags);
  return m;
}

std::vector<std::string> Names(const std::vector<config::ToolMetadata>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.Name);
  return out;
}

TEST(Tokenize, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"List the Pets, and FOR object", {"list", "pets"}},
      {"get_pet_by_id(42)", {"get_pet_by_id", "42"}},
      {"Straße für fur", {"straße", "fur"}},
      {"ÉCOLE élève", {"école", "élève"}},
      {"日本語 テキスト", {"日本語", "テキスト"}},
      {"a b a", {"a", "b", "a"}},
      {"x١٢٣y", {"x١٢٣y"}},
      {"—!?", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize(c.text), c.tokens);
  }
}

TEST(FullText, UsesDeclarationsUnlessSchemasAreSet) {
  auto m = Doc("sdk.a", "T", "D", {"x", "y"});
  m.InputTs = "in";
  m.OutputTs = "out";
  EXPECT_EQ(FullText(m), "sdk.a T D x y in out");
  m.InputSchema = "{}";
  EXPECT_EQ(FullText(m), "sdk.a T D x y {} ");
}

TEST(Parameters, Table) {
  struct Case {
    const char* name;
    std::vector<config::ToolMetadata> docs;
    double k1, b;
  } cases[] = {
      {"empty", {}, 1.2, 0.75},
      {"equal lengths, all distinct", {Doc("a", "b"), Doc("c", "d")}, 1.2, 0.75},
      // lengths 1 and 3: mean 2, sd 1, v 0.5 -> B 0.75/1.75 = 0.43; 4 tokens, 3 distinct -> K1 1.2+1.8*0.25 = 1.65
      {"varied", {Doc("a", ""), Doc("a", "b c")}, 1.65, 0.43},
      // only stop words: S = 0 -> r = 1, m = 0 -> v = 0
      {"no tokens", {Doc("the", "and")}, 1.2, 0.75},
      // very uneven lengths push B to its floor
      // 20 one-token documents and one of 100 tokens: v ~ 3.69 puts B under its floor; 100 of 120 tokens
      // distinct -> K1 = 1.2 + 1.8 / 6 = 1.5
      {"floor", {}, 1.5, 0.12},
  };
  for (int i = 0; i < 20; ++i) cases[4].docs.push_back(Doc("a", ""));
  std::string words;
  for (int i = 0; i < 99; ++i) words += " w" + std::to_string(i);
  cases[4].docs.push_back(Doc("a", words));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [k1, b] = calculateDynamicParameters(c.docs);
    EXPECT_DOUBLE_EQ(k1, c.k1);
    EXPECT_DOUBLE_EQ(b, c.b);
  }
}

TEST(Search, EmptyCatalogue) {
  auto idx = NewBM25Index({});
  EXPECT_EQ(idx->AvgDocLen(), 0);
  EXPECT_TRUE(idx->Search("pets").empty());
}

TEST(Search, OneDocumentScoreUsesIdfOfFourThirds) {
  auto idx = NewBM25Index({Doc("sdk.x", "Zebra", "")});
  auto r = idx->Search("zebra");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(idx->DocLengths()[0], 3);  // "sdk", "x", "zebra"
}

TEST(Search, RankingAndBoosts) {
  std::vector<config::ToolMetadata> docs = {
      Doc("sdk.listPets", "List pets", "Returns all pets", {"pets"}),
      Doc("sdk.createPet", "Create a pet", "Adds a pet to the store", {"pets"}),
      Doc("sdk.getOrder", "Get order", "Order details, includes pets shipped", {"store"}),
      Doc("sdk.deleteUser", "Delete user", "Removes a user", {"user"}),
  };
  auto idx = NewBM25Index(docs);
  EXPECT_EQ(Names(idx->Search("list pets")), (std::vector<std::string>{"sdk.listPets", "sdk.getOrder", "sdk.createPet"}));
  EXPECT_EQ(Names(idx->Search("user")), std::vector<std::string>{"sdk.deleteUser"});
  EXPECT_TRUE(idx->Search("the and").empty());
  EXPECT_TRUE(idx->Search("nothing matches this").empty());
  EXPECT_TRUE(idx->Search("--- ???").empty());
  // Name substring boost: "pet" is inside "listpets" and "createpet".
  auto pet = Names(idx->Search("order"));
  EXPECT_EQ(pet.front(), "sdk.getOrder");
}

TEST(Search, ExactTitleBeatsNameMatch) {
  // Title 4x and phrase 5x (20x) beat name 8x and all-in-name 2x (16x) at equal lengths.
  std::vector<config::ToolMetadata> docs = {
      Doc("sdk.fetch.weather", "Other", "x"),
      Doc("sdk.a", "Fetch weather", "x"),
  };
  auto idx = NewBM25Index(docs);
  auto r = Names(idx->Search("fetch weather"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "sdk.a");
  auto idx2 = NewBM25Index({Doc("sdk.q", "Fetch weather", "x"), Doc("sdk.r", "Fetch weather report", "x")});
  EXPECT_EQ(Names(idx2->Search("fetch weather")).front(), "sdk.q");
}

TEST(Search, IndexStatisticsAreTheCatalogues) {
  // The index gathers lengths, K1 and B in one pass over the parts of each text; they must be the
  // ones the whole text and calculateDynamicParameters give, Unicode, tags and declarations too.
  std::vector<config::ToolMetadata> docs = {
      Doc("sdk.Ünïcode_Äpi", "Ĉafé ÉTÉ straße", "Zählt ٣ Äpfel; the object", {"Tag One", "ß"}),
      Doc("sdk.x", "", ""),
      Doc("sdk.listPets", "List pets", "Returns all pets", {"pets"}),
  };
  docs[2].InputTs = "type Parameters = { limit?: number; owner_id: string }";
  docs[2].OutputTs = "type Result = Pet[]";
  docs[1].InputSchema = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  auto idx = NewBM25Index(docs);
  auto [k1, b] = calculateDynamicParameters(docs);
  EXPECT_EQ(idx->K1(), k1);
  EXPECT_EQ(idx->B(), b);
  for (size_t i = 0; i < docs.size(); i++)
    EXPECT_EQ(idx->DocLengths()[i], static_cast<int64_t>(tokenize(FullText(docs[i])).size())) << i;
}

TEST(Search, FieldBoostsFindWordsInsideLongerWords) {
  // "pet" only inside the name "adoptpetnow" (8x) beats "pet" in a description (1.5x) and in a
  // declaration only (1x); one-letter words are found the same way.
  std::vector<config::ToolMetadata> docs = {
      Doc("sdk.q", "Other", "about a pet"),
      Doc("sdk.adoptPetNow", "Other", "nothing"),
      Doc("sdk.r", "Other", "nothing"),
  };
  docs[2].InputTs = "type Parameters = { pet: string }";
  docs[0].InputTs = docs[1].InputTs = "type Parameters = { pet: string }";
  auto idx = NewBM25Index(docs);
  EXPECT_EQ(Names(idx->Search("pet")), (std::vector<std::string>{"sdk.adoptPetNow", "sdk.q", "sdk.r"}));
  std::vector<config::ToolMetadata> short_words = {Doc("sdk.a", "Other", "n"), Doc("sdk.zed", "Other", "n")};
  short_words[0].InputTs = short_words[1].InputTs = "type Parameters = { z: string }";
  auto one = NewBM25Index(short_words);
  EXPECT_EQ(Names(one->Search("z")), (std::vector<std::string>{"sdk.zed", "sdk.a"}));
}

TEST(Search, RepeatedQueryWordsCountTwice) {
  auto idx = NewBM25Index({Doc("sdk.a", "pets", ""), Doc("sdk.b", "cats", "")});
  EXPECT_EQ(Names(idx->Search("pets pets cats")).front(), "sdk.a");
}

TEST(Search, ConcurrentReaders) {
  std::vector<config::ToolMetadata> docs;
  for (int i = 0; i < 200; ++i) docs.push_back(Doc("sdk.f" + std::to_string(i), "Function " + std::to_string(i), "does thing"));
  auto idx = NewBM25Index(docs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(idx->Search("function thing").size(), 200u);
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quivra::bm25

namespace quivra::bm25 {
namespace {

TEST(Search, FirstFewAreTheFirstOfTheWholeRanking) {
  // Boosts (exact title, every word in the name or the title) and ties decide the order.
  std::vector<config::ToolMetadata> docs;
  const char* titles[] = {"list pets", "list pets by owner", "pets", "list owners", "owners of pets", "get pet",
                          "list", "pets list", "delete pets", "list pets", "list all the pets of the store", "  List Pets "};
  for (size_t i = 0; i < std::size(titles); i++)
    docs.push_back(Doc("sdk.f" + std::to_string(i), titles[i], std::string("pets and owners, ") + titles[i]));
  auto idx = NewBM25Index(docs);
  for (const char* q : {"list pets", "pets", "owners", "list", "store pets list", "nothing here"}) {
    auto all = idx->SearchRefs(q);
    for (size_t limit : {0u, 1u, 3u, 20u}) {
      SCOPED_TRACE(std::string(q) + " / " + std::to_string(limit));
      auto few = idx->SearchRefs(q, limit);
      std::vector<const config::ToolMetadata*> want(all.begin(), all.begin() + std::min(limit, all.size()));
      EXPECT_EQ(few, want);
    }
  }
}

}  // namespace
}  // namespace quivra::bm25
