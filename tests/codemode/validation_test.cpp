/*
 * Turns failed argument checks into the text a script's author reads. The tests go from small to
 * large: a token path written in JavaScript notation, one reworded reason line, then
 * ValidateArguments, which sets such lines between a heading and a closing hint. Schemas are built
 * by hand in an arena that stays alive for the whole test, because the property references are
 * given plain pointers to schemas it created.
 */
#include "codemode/validation.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "openapi/schema.h"

namespace quivra::codemode {
namespace {

// A token made of digits becomes an index in brackets and a name is joined with a dot, so
// {"items", "0", "name"} gives items[0].name. Nothing precedes the first token, "b1" counts as a
// name, and an empty path means the whole argument object, written "payload".
TEST(ValidationTest, PathNotation) {
  struct Case {
    std::vector<std::string> tokens;
    const char* want;
  } cases[] = {
      {{}, "payload"}, {{"items", "0", "name"}, "items[0].name"}, {{"0", "id"}, "[0].id"}, {{"a"}, "a"},
      {{"a", "b1"}, "a.b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(convertTokensToJSNotation(c.tokens), c.want);
  }
}

TEST(ValidationTest, ErrorLineRewordsReasons) {
  // The validator's raw reason is matched by its text, so a change of wording there would leave
  // the friendlier sentence unused.
  EXPECT_EQ(formatSingleSchemaError({{"pet", "name"}, "value is required"}),
            "  ↳ SDK ValidationError: Property `pet.name` is a REQUIRED parameter but was missing\n");
  EXPECT_EQ(formatSingleSchemaError({{}, "value must be an integer"}),
            "  ↳ SDK ValidationError: Property `payload` must be a numeric Integer type\n");
}

TEST(ValidationTest, ValidateArgumentsMessage) {
  auto arena = std::make_shared<openapi::SchemaArena>();
  openapi::Schema* root = arena->New();
  root->Type = {"object"};
  openapi::Schema* id = arena->New();
  id->Type = {"integer"};
  root->SetProperty("petId", openapi::SchemaRef{"", id});
  root->Required = {"petId"};

  EXPECT_TRUE(ValidateArguments("sdk.get_pet", root, boost::json::parse(R"({"petId":3})")).ok);
  auto missing = ValidateArguments("sdk.get_pet", root, boost::json::object());
  ASSERT_FALSE(missing.ok);
  // The text is compared whole, blank lines included, since scripts see it as it stands.
  EXPECT_EQ(missing.message,
            "Uncaught TypeError: Failed to execute `sdk.get_pet()`\n"
            "The runtime environment rejected the parameters payload due to type violations:\n\n"
            "  ↳ SDK ValidationError: Property `petId` is a REQUIRED parameter but was missing\n"
            "\nPlease check the expected SDK configuration via `search_docs` for `sdk.get_pet` and try again.");
  // A null schema is answered with a fixed message that does not name the tool.
  auto none = ValidateArguments("sdk.x", nullptr, boost::json::object());
  EXPECT_EQ(none.message, "[SYSTEM ERROR] Target schema definition is missing.");
}

// A closed schema (as upstream tools declare them): the validator's own "not allowed" line for a
// misspelt name gives way to the line that names the parameter meant.
TEST(ValidationTest, ClosedSchemaNamesTheParameterMeant) {
  auto arena = std::make_shared<openapi::SchemaArena>();
  openapi::Schema* root = arena->New();
  root->Type = {"object"};
  root->AdditionalPropertiesAllowed = false;
  openapi::Schema* text = arena->New();
  text->Type = {"string"};
  root->SetProperty("query", openapi::SchemaRef{"", text});
  root->SetProperty("pageToken", openapi::SchemaRef{"", text});

  // `page_token` is near enough to `pageToken` to be suggested. `colour` below resembles neither
  // name, so that message lists the known ones in the order they were set.
  auto typo = ValidateArguments("docs.search", root, boost::json::parse(R"({"page_token":"t","query":"x"})"));
  ASSERT_FALSE(typo.ok);
  EXPECT_NE(typo.message.find("  ↳ SDK ValidationError: Property `page_token` is not a parameter of `docs.search()`: "
                              "did you mean `pageToken`?\n"),
            std::string::npos)
      << typo.message;
  EXPECT_EQ(typo.message.find("not allowed"), std::string::npos) << typo.message;

  auto stranger = ValidateArguments("docs.search", root, boost::json::parse(R"({"colour":"red"})"));
  ASSERT_FALSE(stranger.ok);
  EXPECT_NE(stranger.message.find("Property `colour` is not a parameter of `docs.search()`; the known ones are "
                                  "`query`, `pageToken`."),
            std::string::npos)
      << stranger.message;
}

// `input` of a type other than object is an ordinary parameter, not a request body.
TEST(ValidationTest, InputThatIsNoObjectIsNoBody) {
  auto arena = std::make_shared<openapi::SchemaArena>();
  openapi::Schema* root = arena->New();
  root->Type = {"object"};
  openapi::Schema* text = arena->New();
  text->Type = {"string"};
  root->SetProperty("input", openapi::SchemaRef{"", text});
  root->Required = {"input"};

  auto v = ValidateArguments("ai.summarise", root, boost::json::parse(R"({"text":"long"})"));
  ASSERT_FALSE(v.ok);
  // One call reports two problems here: the missing `input` and the unknown `text`.
  EXPECT_NE(v.message.find("Property `input` is a REQUIRED parameter"), std::string::npos) << v.message;
  EXPECT_EQ(v.message.find("request body"), std::string::npos) << v.message;
  EXPECT_NE(v.message.find("Property `text` is not a parameter of `ai.summarise()`; the known ones are `input`."),
            std::string::npos)
      << v.message;
}

}  // namespace
}  // namespace quivra::codemode
