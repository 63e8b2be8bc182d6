/*
 * Checks how a configured prompt message is decoded and how the handler built from a prompt fills
 * its templates. A message goes in as a type name plus JSON content, and comes back as a value or
 * as an error whose text is compared.
 */
#include "codemode/prompts.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quivra::codemode {
namespace {

config::PromptMessage Msg(const char* type, const char* content) {
  return config::PromptMessage{"user", type, boost::json::parse(content)};
}

TEST(PromptsTest, DecodeKinds) {
  // The type name matches without regard to case.
  EXPECT_TRUE(DecodePromptMessage(Msg("IMAGE", R"({"data":"aGk=","mimeType":"image/png"})")));
  auto video = DecodePromptMessage(Msg("video", "{}"));
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().message(), "unknown content type: video");
  auto badRes = DecodePromptMessage(Msg("resource", R"({"type":"Link","resource":{"uri":"x:/a"}})"));
  ASSERT_FALSE(badRes);
  EXPECT_EQ(badRes.error().message(), "unknown resource type: Link");
  // An unclosed template action is refused at decoding, before a handler exists.
  EXPECT_FALSE(DecodePromptMessage(Msg("text", R"({"text":"{{ .a "})")));
}

TEST(PromptsTest, TemplatesExpandOnlyWithArguments) {
  config::Prompt p;
  p.Name = "greet";
  p.ResultTemplate.Description = "d";
  p.ResultTemplate.Messages = {Msg("text", R"({"text":"Hello {{.name}}"})"),
                               Msg("resource", R"({"type":"text","resource":{"uri":"file:///{{.name}}","mimeType":"text/plain","text":"for {{.name}}"}})")};
  auto h = getPromptHandler(p);
  ASSERT_TRUE(h);
  // With an empty argument map the text is returned as configured, braces included.
  auto raw = (*h)(Context::Background(), {});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->description, "d");
  EXPECT_EQ(raw->messages[0].content.at("text"), "Hello {{.name}}");
  auto filled = (*h)(Context::Background(), {{{"name", "Ada"}}});
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->messages[0].content.at("text"), "Hello Ada");
  EXPECT_EQ(filled->messages[1].content.at("resource").at("uri"), "file:///Ada");
  EXPECT_EQ(filled->messages[1].content.at("resource").at("text"), "for Ada");
}

}  // namespace
}  // namespace quivra::codemode
