// The goal directives as command-line flags: "--name", "--name=value" or, for a directive that
// takes a value, "--name value". The entry point calls warplin() once with the raw command
// line and puts the result into cli_options.
//
// Callers may rely on:
//  - only tokens beginning with "--" whose name (as typed, case included) is in the table are
//    read; everything else is passed over, except the token a value-taking flag consumes;
//  - the result maps issue keys to values, in the order each key was first set: a switch gives
//    true or false; "thinking" and "llm-family" give the member's name ("MORE", "OPENAI");
//    a repeatable directive gives a list of patterns in command-line order; any other value
//    its text. A later occurrence replaces an earlier one; a repeatable one appends;
//  - bad input throws std::invalid_argument with a message written for the user, at the first
//    offending token, and no result; nothing is printed or logged.
#pragma once

#include "zelpar/env.hpp"
#include "zelpar/json.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar {

Json warplin(const std::vector<std::string>& argv,
             std::span<const CliDirective> cli_spec = CLI_DIRECTIVES);

// The record's issue key, or the flag name with "-" as "_" when the table has no record for
// it or the record gives no key.
std::string _flag_to_issue_key(std::string_view flag_name, std::span<const CliDirective> cli_spec);

// Throws std::invalid_argument for an empty (after trimming) or comma-separated pattern.
void validate_glob_pattern(std::string_view value);

}  // namespace zelpar
