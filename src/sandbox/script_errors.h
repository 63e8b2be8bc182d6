#pragma once
// Error texts that tell the client model how to repair its script: the closest names of a
// namespace, and where in the client's source a runtime error happened.
#include <string>
#include <string_view>
#include <vector>

namespace quivra::sandbox {

// Up to `max` names of `names` closest to `wanted` by edit distance, compared without case,
// "_" and "-" (getItem finds get_item first); names too far off to be meant are left out.
std::vector<std::string> ClosestNames(std::string_view wanted, const std::vector<std::string>& names,
                                      size_t max = 3);

// The text of the TypeError for calling `ns.name` when the namespace has no such function.
std::string MissingFunctionMessage(std::string_view ns, std::string_view name,
                                   const std::vector<std::string>& closest);

// The text of the TypeError for calling a console method other than log.
std::string MissingConsoleMessage(std::string_view name);

// The line of the first script frame in an engine stack text ("    at f (:12)", or "    at :12"
// for a syntax error); -1 if none.
int StackLine(std::string_view stack);

// Line `line` (1-based) of `source`; empty past its end.
std::string_view SourceLine(std::string_view source, int line);

// `message` with the expression it is about named and the place in the client's source added:
// "TypeError: cannot read property 'x' of undefined" on the line "const n = res.data.x;" becomes
// "TypeError: cannot read property 'x' of undefined (res.data is undefined)\n    at line 3,
// column 11". The column is given when the line shows what the message is about.
std::string LocateError(std::string message, int line, std::string_view lineText);

// One sentence on what to do instead when an error comes from a habit of other environments:
// import/require/export (SDK namespaces are globals here) and `await` in a function that is not
// async. `lineText` is the client's line the error is on, `message` the error's text,
// `exampleCall` an SDK function to name ("pets.get_pet") and `parseError` whether the script did
// not even compile. Empty when none applies.
std::string FixHint(std::string_view lineText, std::string_view message, std::string_view exampleCall,
                    bool parseError = false);

}  // namespace quivra::sandbox
