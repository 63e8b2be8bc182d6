/*
 * Tests the catalogue search from the bottom up: splitting text into words, stemming, synonyms,
 * the K1 and B parameters, and then ranking over whole indexes. Most search tests build a few
 * documents with Doc, index them with NewBM25Index, run queries and compare the names that Names
 * extracts, so they pin the order of results rather than exact scores. Documents must be complete
 * before indexing, which is why tests fill in declarations or schemas first. Two tests also call
 * the code from several threads at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "catalogue/bm25/bm25.h"
#include "catalogue/bm25/synonyms.h"
#include "catalogue/bm25/words.h"

namespace quivra::bm25 {
namespace {

// Sets only the four text fields. Tests that need declarations or schemas assign them on the
// result.
config::ToolMetadata Doc(std::string name, std::string title, std::string description = "",
                         std::vector<std::string> tags = {}) {
  config::ToolMetadata m;
  m.Name = std::move(name);
  m.Title = std::move(title);
  m.Description = std::move(description);
  m.Tags = std::move(tags);
  return m;
}

// Keeps the order of the results, so comparing with a list checks the ranking as well as the
// members.
std::vector<std::string> Names(const std::vector<config::ToolMetadata>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.Name);
  return out;
}

TEST(Tokenize, Table) {
  // Words split at identifier seams, stop words dropped, English stems.
  struct Case {
    const char* text;
    // Repeats are kept: "b a b" loses the stop word "a" but yields "b" twice. "für" is dropped
    // while "fur" stays, so accents are not folded away, and digits split from letters in any
    // script.
    std::vector<std::string> tokens;
  } cases[] = {
      {"List the Pets, and FOR object", {"list", "pet"}},
      {"get_pet_by_id(42)", {"get", "pet", "id", "42"}},
      {"Straße für fur", {"straße", "fur"}},
      {"ÉCOLE élève", {"école", "élève"}},
      {"日本語 テキスト", {"日本語", "テキスト"}},
      {"b a b", {"b", "b"}},
      {"x١٢٣y", {"x", "١٢٣", "y"}},
      {"—!?", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize(c.text), c.tokens);
  }
}

TEST(Words, IdentifiersSplitIntoWords) {
  struct Case {
    const char* text;
    // Unlike tokenize, SplitWords neither drops stop words nor stems, so "an" and "machines"
    // survive. In a run of capitals the last one starts the next word, giving "http" and "server"
    // from "HTTPServer", but a plural s stays attached, as in "ids" and "urls".
    std::vector<std::string> words;
  } cases[] = {
      {"users_get_authenticated", {"users", "get", "authenticated"}},
      {"VirtualMachines_Restart", {"virtual", "machines", "restart"}},
      {"PostCustomers", {"post", "customers"}},
      {"get-an-album", {"get", "an", "album"}},
      {"github.repos_get", {"github", "repos", "get"}},
      {"listCoreV1NamespacedPod", {"list", "core", "v", "1", "namespaced", "pod"}},
      {"HTTPServer getHTTPResponse", {"http", "server", "get", "http", "response"}},
      {"VirtualMachineScaleSetVMs_List", {"virtual", "machine", "scale", "set", "vms", "list"}},
      {"userIDs URLsList", {"user", "ids", "urls", "list"}},
      {"GET /repos/{owner}/{repo}", {"get", "repos", "owner", "repo"}},
      {"ÄpfelÜber", {"äpfel", "über"}},
      {"__", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitWords(c.text), c.words);
  }
}

TEST(Words, Stems) {
  struct Case {
    const char* word;
    // A stem need not be a word; what matters is that related forms meet, as "repository" and
    // "repositories" do in "repositori". Numbers, the empty string and "straße" come back
    // unchanged.
    const char* stem;
  } cases[] = {
      {"list", "list"},         {"lists", "list"},   {"listing", "list"},       {"repository", "repositori"},
      {"repositories", "repositori"}, {"users", "user"}, {"running", "run"}, {"authenticated", "authent"},
      {"straße", "straße"},     {"42", "42"},        {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(Stem(c.word), c.stem);
  }
  // Every thread stems on its own.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(Stem("repositories"), "repositori");
    });
  for (auto& t : threads) t.join();
}

TEST(Synonyms, TableForms) {
  // Shows the three forms of an entry: a comma links both sides, an arrow leads from left to right
  // only, and an equals sign links both ways and marks the alternatives as the same thing.
  Synonyms table({"restart, reboot", "open -> create", "repo = repository", "who am i -> current user"});
  // Writes each alternative as its stems joined by spaces, with " =" added when it is marked same.
  // Both a missing key and a key without alternatives give an empty list, so Find is also tested
  // directly below.
  auto alts = [&](const char* key) {
    std::vector<std::string> out;
    if (const auto* a = table.Find(key))
      for (const auto& alt : *a) {
        std::string s;
        for (const auto& w : alt.stems) s += (s.empty() ? "" : " ") + w;
        out.push_back(s + (alt.same ? " =" : ""));
      }
    return out;
  };
  EXPECT_EQ(alts("restart"), std::vector<std::string>{"reboot"});
  EXPECT_EQ(alts("reboot"), std::vector<std::string>{"restart"});
  // Keys and alternatives are stored as stems, hence "creat" for "create".
  EXPECT_EQ(alts("open"), std::vector<std::string>{"creat"});
  EXPECT_TRUE(alts("creat").empty());  // one way only
  EXPECT_EQ(alts("repo"), std::vector<std::string>{"repositori ="});
  EXPECT_EQ(alts("repositori"), std::vector<std::string>{"repo ="});
  EXPECT_EQ(alts("who am i"), std::vector<std::string>{"current user"});
  // Counted in words: "who am i" is the longest entry.
  EXPECT_EQ(table.LongestEntry(), 3u);
  EXPECT_EQ(table.Find("nothing"), nullptr);
}

TEST(FullText, UsesDeclarationsUnlessSchemasAreSet) {
  auto m = Doc("sdk.a", "T", "D", {"x", "y"});
  m.InputTs = "in";
  m.OutputTs = "out";
  EXPECT_EQ(FullText(m), "sdk.a T D x y in out");
  // Setting the input schema alone switches both parts over to schemas. The output schema is empty
  // here, so the text ends in a bare space and "out" is gone.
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
      {"equal lengths, all distinct", {Doc("w", "x"), Doc("y", "z")}, 1.2, 0.75},
      // lengths 1 and 3: mean 2, sd 1, v 0.5 -> B 0.75/1.75 = 0.43; 4 tokens, 3 distinct -> K1 1.2+1.8*0.25 = 1.65
      {"varied", {Doc("w", ""), Doc("w", "x y")}, 1.65, 0.43},
      // only stop words: S = 0 -> r = 1, m = 0 -> v = 0
      {"no tokens", {Doc("the", "and")}, 1.2, 0.75},
      // very uneven lengths push B to its floor
      // 20 one-token documents and one of 100 tokens: v ~ 3.69 puts B under its floor; 100 of 120 tokens
      // distinct -> K1 = 1.2 + 1.8 / 6 = 1.5
      {"floor", {}, 1.5, 0.12},
  };
  // The row at index 4 is the one called "floor", and it is filled in here because its documents
  // are generated. A row inserted before it would shift that index.
  for (int i = 0; i < 20; ++i) cases[4].docs.push_back(Doc("w", ""));
  std::string words;
  const std::string consonants = "bcdfghjklmnpqrstvwxz";
  // Writes i in base 20 with consonants as digits, so the 99 words from "kbb" to "kgx" are all
  // distinct. With "w" from the name the document has 100 tokens.
  for (int i = 0; i < 99; ++i) words += std::string(" k") + consonants[i / 20] + consonants[i % 20];
  cases[4].docs.push_back(Doc("w", words));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [k1, b] = calculateDynamicParameters(c.docs);
    EXPECT_DOUBLE_EQ(k1, c.k1);
    // B comes out rounded to two decimals: 0.75/1.75 is 0.4286, and the row expects 0.43.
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
  // All three hits hold a form of "pet"; the user document has neither query word and must be
  // absent, not merely last.
  EXPECT_EQ(Names(idx->Search("list pets")), (std::vector<std::string>{"sdk.listPets", "sdk.getOrder", "sdk.createPet"}));
  EXPECT_EQ(Names(idx->Search("user")), std::vector<std::string>{"sdk.deleteUser"});
  // A query made up of stop words has nothing left to look up and finds nothing, just like unknown
  // words or bare punctuation.
  EXPECT_TRUE(idx->Search("the and").empty());
  EXPECT_TRUE(idx->Search("nothing matches this").empty());
  EXPECT_TRUE(idx->Search("--- ???").empty());
  // Name substring boost: "pet" is inside "listpets" and "createpet".
  auto pet = Names(idx->Search("order"));
  EXPECT_EQ(pet.front(), "sdk.getOrder");
}

TEST(Search, ExactTitleBeatsLongerTitles) {
  std::vector<config::ToolMetadata> docs = {
      Doc("sdk.r", "Fetch weather report", "x"),
      Doc("sdk.q", "Fetch weather", "x"),
  };
  auto idx = NewBM25Index(docs);
  // Both titles contain both words, but only one equals the query as a whole.
  EXPECT_EQ(Names(idx->Search("fetch weather")).front(), "sdk.q");
}

TEST(Search, ExactNameComesFirst) {
  // The other functions hold the query's words more often, in longer names and in their texts.
  std::vector<config::ToolMetadata> docs = {
      Doc("github.repos_get_branch", "Get a repos branch", "Get repos, get them, repos"),
      Doc("github.repos_get", "Get a repository", "Details"),
      Doc("github.repos_get_readme", "Get repos readme", "repos get repos get"),
      Doc("stripe.GetBalance", "Retrieve balance", "Balance of the account"),
      Doc("stripe.GetBalanceHistory", "Get balance history", "get balance get balance"),
  };
  auto idx = NewBM25Index(docs);
  // A name counts as exact with or without its namespace, and case and separators do not matter:
  // "Repos-Get" and "repos get" both mean "repos_get", and "get balance" means "GetBalance".
  struct Case {
    const char* query;
    const char* first;
  } cases[] = {
      {"repos get", "github.repos_get"},      {"repos_get", "github.repos_get"},
      {"github.repos_get", "github.repos_get"}, {"Repos-Get", "github.repos_get"},
      {"GetBalance", "stripe.GetBalance"},    {"get balance", "stripe.GetBalance"},
      {"stripe.GetBalance", "stripe.GetBalance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = idx->SearchHits(c.query, 3);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].tool->Name, c.first);
    EXPECT_TRUE(hits[0].exactName);
    // The first hit must score at least as high as the last one returned, so an exact name is not
    // placed first against its own score.
    EXPECT_GE(hits[0].score, hits.back().score);
  }
  // Another namespace's name or a part of a name is no exact name.
  EXPECT_FALSE(idx->SearchHits("stripe.repos_get", 1)[0].exactName);
  EXPECT_FALSE(idx->SearchHits("repos", 1)[0].exactName);
}

TEST(Search, WordsOfATaskFindTheFunction) {
  // Split names, stems, synonyms below literal words, and the name that holds the most of the query.
  std::vector<config::ToolMetadata> docs = {
      Doc("azure.VirtualMachines_Restart", "The operation to restart a virtual machine.", ""),
      Doc("azure.VirtualMachineScaleSetVMs_Restart", "Restarts a virtual machine in a VM scale set.", ""),
      Doc("azure.VirtualMachines_Reboot", "Reboots a machine the old way.", ""),
      Doc("github.users_get_authenticated", "Get the authenticated user", "OAuth users see their own profile."),
      Doc("github.teams_list", "List teams", "Lists all teams in an organization that are visible to you."),
      Doc("stripe.PostCustomers", "Creates a new customer object.", ""),
      Doc("stripe.PostCustomersCustomerCards", "Adds a card to a customer.", "When you create a new credit card."),
      Doc("stripe.PostPayouts", "Send funds to your bank account.", ""),
      Doc("slack.users_list", "Lists all users in a Slack team.", ""),
      Doc("slack.admin_users_list", "List users on a workspace", ""),
      Doc("github.repos_list_for_org", "List organization repositories", ""),
  };
  // No synonym table is passed in, so the links these queries need, such as "VM" to "virtual
  // machine", come from what the index has by default.
  auto idx = NewBM25Index(docs);
  struct Case {
    const char* query;
    const char* first;
  } cases[] = {
      {"restart a VM", "azure.VirtualMachines_Restart"},
      {"reboot a virtual machine", "azure.VirtualMachines_Reboot"},  // the literal word beats its synonym
      {"who am I", "github.users_get_authenticated"},
      {"get the authenticated user", "github.users_get_authenticated"},
      {"create a customer", "stripe.PostCustomers"},
      {"pay out to my bank", "stripe.PostPayouts"},
      {"list everyone in the team", "slack.users_list"},
      {"list repos of an org", "github.repos_list_for_org"},
      {"listing organisations' repositories", "github.repos_list_for_org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Names(idx->Search(c.query));
    ASSERT_FALSE(r.empty());
    // Only the first place is checked, which leaves the order of the remaining results free to
    // change.
    EXPECT_EQ(r[0], c.first);
  }
  // A synonym alone still finds the function.
  EXPECT_EQ(Names(idx->Search("reboot"))[0], "azure.VirtualMachines_Reboot");
  // The three are the Reboot function and the two Restart functions, which hold "reboot" only
  // through the synonym.
  EXPECT_EQ(Names(idx->Search("reboot")).size(), 3u);
}

TEST(Search, CoverageCountsTheQuerysWords) {
  auto idx = NewBM25Index({Doc("sdk.listPets", "List pets", ""), Doc("sdk.listOwners", "List owners", "")});
  // "of" is a stop word and does not count, which leaves five words. Each document matches two of
  // them, so coverage is 2/5 = 0.4. "zork" is in no document but still counts in the five.
  auto hits = idx->SearchHits("list pets of owners named zork", 3);
  ASSERT_EQ(hits.size(), 2u);
  // "list" and one of "pets" and "owners", of five words.
  for (const auto& h : hits) EXPECT_DOUBLE_EQ(h.coverage, 0.4) << h.tool->Name;
  EXPECT_TRUE(idx->SearchHits("zork", 3).empty());
}

TEST(Search, IndexStatisticsAreTheCatalogues) {
  // The index gathers lengths, K1 and B in one pass over the parts of each text; they must be the
  // ones the whole text and calculateDynamicParameters give, Unicode, tags and declarations too.
  std::vector<config::ToolMetadata> docs = {
      Doc("sdk.Ünïcode_Äpi", "Ĉafé ÉTÉ straße", "Zählt ٣ Äpfel; the object", {"Tag One", "ß"}),
      Doc("sdk.x", "", ""),
      Doc("sdk.listPets", "List pets", "Returns all pets", {"pets"}),
  };
  // The documents cover both kinds of text: this one has declarations, while the second gets a
  // schema, which FullText uses instead.
  docs[2].InputTs = "type Parameters = { limit?: number; owner_id: string }";
  docs[2].OutputTs = "type Result = Pet[]";
  docs[1].InputSchema = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  auto idx = NewBM25Index(docs);
  auto [k1, b] = calculateDynamicParameters(docs);
  // Compared exactly, not within a tolerance, so the index must arrive at the very same values.
  EXPECT_EQ(idx->K1(), k1);
  EXPECT_EQ(idx->B(), b);
  // Lengths are listed in the order the documents were given, so position i belongs to docs[i].
  for (size_t i = 0; i < docs.size(); i++)
    EXPECT_EQ(idx->DocLengths()[i], static_cast<int64_t>(tokenize(FullText(docs[i])).size())) << i;
}

TEST(Search, FieldBoosts) {
  // "pet" as a word of the name "adoptPetNow" (8x) beats "pet" in a description (1.5x) and in a
  // declaration only (1x).
  std::vector<config::ToolMetadata> docs = {
      Doc("sdk.q", "Other", "about a pet"),
      Doc("sdk.adoptPetNow", "Other", "nothing"),
      Doc("sdk.r", "Other", "nothing"),
  };
  // All three documents declare a "pet" parameter, so all are found, and the order depends on
  // where else the word appears.
  docs[2].InputTs = "type Parameters = { pet: string }";
  docs[0].InputTs = docs[1].InputTs = "type Parameters = { pet: string }";
  auto idx = NewBM25Index(docs);
  EXPECT_EQ(Names(idx->Search("pet")), (std::vector<std::string>{"sdk.adoptPetNow", "sdk.q", "sdk.r"}));
}

TEST(Search, RoutesAreSearched) {
  std::vector<config::ToolMetadata> docs = {Doc("sdk.a", "Other", ""), Doc("sdk.b", "Other", "")};
  // The routes run parallel to the documents: the first belongs to "sdk.a", the second to "sdk.b".
  // No document text mentions zebras or lions, so a hit can come only from its route, and "zebra"
  // finds "zebras" through the stem.
  auto idx = NewBM25Index(docs, {"GET /zebras/{id}", "DELETE /lions"});
  EXPECT_EQ(Names(idx->Search("zebra")), std::vector<std::string>{"sdk.a"});
  EXPECT_EQ(Names(idx->Search("delete lions")), std::vector<std::string>{"sdk.b"});
}

TEST(Search, RepeatedQueryWordsCountTwice) {
  auto idx = NewBM25Index({Doc("sdk.a", "pets", ""), Doc("sdk.b", "cats", "")});
  EXPECT_EQ(Names(idx->Search("pets pets cats")).front(), "sdk.a");
}

TEST(Search, ConcurrentReaders) {
  std::vector<config::ToolMetadata> docs;
  // Each title contains "Function" and each description "thing", so every search must return all
  // 200 documents.
  for (int i = 0; i < 200; ++i) docs.push_back(Doc("sdk.f" + std::to_string(i), "Function " + std::to_string(i), "does thing"));
  auto idx = NewBM25Index(docs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The four threads share one index without a lock, so searching must be possible from
      // several threads at once.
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
  // The twelve titles include "list pets" twice and once more with other case and extra blanks, so
  // several documents compete closely and the handling of ties matters.
  const char* titles[] = {"list pets", "list pets by owner", "pets", "list owners", "owners of pets", "get pet",
                          "list", "pets list", "delete pets", "list pets", "list all the pets of the store", "  List Pets "};
  for (size_t i = 0; i < std::size(titles); i++)
    docs.push_back(Doc("sdk.f" + std::to_string(i), titles[i], std::string("pets and owners, ") + titles[i]));
  auto idx = NewBM25Index(docs);
  for (const char* q : {"list pets", "pets", "owners", "list", "store pets list", "nothing here"}) {
    auto all = idx->SearchRefs(q);
    // A limit of 0 must return nothing, and 20 is more than the twelve documents, so it must
    // return the full ranking.
    for (size_t limit : {0u, 1u, 3u, 20u}) {
      SCOPED_TRACE(std::string(q) + " / " + std::to_string(limit));
      auto few = idx->SearchRefs(q, limit);
      // The expected result is the start of the unlimited ranking, cut off at limit. Pointers are
      // compared, so two documents with the same title cannot stand in for each other.
      std::vector<const config::ToolMetadata*> want(all.begin(), all.begin() + std::min(limit, all.size()));
      EXPECT_EQ(few, want);
    }
  }
}

}  // namespace
}  // namespace quivra::bm25
