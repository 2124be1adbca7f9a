// The canonical chat history: a list of {"role", "content"} messages (roles "system", "user",
// "assistant"; content text, possibly empty) that callers of a model call pass as "messages".
//
// Both functions return a new list of new maps: the caller's list is never changed, messages are
// kept in order with role and content unchanged (nothing merged, trimmed or dropped), and any key
// other than "role" and "content" is left out of the copy. Failures throw std::invalid_argument
// with the texts below; the first bad element ends the call.
#pragma once

#include "zelpar/json.hpp"

#include <string>

namespace zelpar::ai {

// Null gives an empty list.
//  "messages must be a list of message dictionaries"        messages neither null nor a list
//  "every history message must be a dictionary"              an element that is not an object
//  "history messages must contain only text system, user, or assistant messages"
//                                                            bad role, or content not text
Json copy_canonical_history(const Json& messages);

// The copy of `messages`, ending with {"role": "user", "content": prompt}: appended unless the
// copy already ends with exactly that message (compared exactly, no trimming).
Json build_provider_history(const Json& messages, const std::string& prompt);

}  // namespace zelpar::ai
