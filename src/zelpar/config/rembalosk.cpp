/*
 * Holds the new-features text as a const vector of strings, kept in the order written here;
 * readers can read it but never change it.
 */
#include "zelpar/config/rembalosk.hpp"

namespace zelpar::config {

const std::vector<std::string> REMBALOSK = {
    "Multiple large paste operations supported in text inputs.",
    "/epic to decompose an epic into smaller goals.",
    "/hurnolt to work on multiple goals defined in a file.",
    "Support for Gemini 3.8 Flash, GPT 6.1 and fast service tiers.",
    "MCP support for tools and resources.",
};

}  // namespace zelpar::config
