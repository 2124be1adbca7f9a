// The environment constants: file and folder names, relay header names, balance thresholds,
// limits and time-outs of the model work, the clarification texts, and the two goal-directive
// tables. Everything here is fixed for the life of the process and safe to read from any
// thread.
//
// Texts are `inline constexpr char[]` (they convert to std::string, std::string_view and
// std::filesystem::path); integers stay integers (written to JSON they read 10, not 10.0).
// The three operator values (the relay client key, the relay's public key, the analytics
// measurement identifier) are deployment settings: they are functions that read the
// deployment file (deployment.hpp) and throw DeploymentError when it is missing or malformed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelpar {

// ---- folders and files (relative to the project root, "/" as separator) -------------------
inline constexpr char API_VERSION[] = "v1_19";
inline constexpr char ZELPAR_DIR[] = ".zelpar";
inline constexpr char PROJECT_RC_FILE[] = ".zelparrc";
inline constexpr char PROJECT_IGNORE_FILE[] = ".zelparignore";
inline constexpr char USER_SETTINGS_FILE[] = ".zelpar.json";
inline constexpr char LOG_FILE[] = "zelpar.log";
inline constexpr char TOOL_CALL_LOG_FILE[] = "tool_call.log";

// ---- logging and sign-in --------------------------------------------------------------------
// The level the application sets up logging at (a level name as setup_logging takes it).
inline constexpr char LOGGING_LEVEL[] = "info";
inline constexpr int LOGIN_TIMEOUT_SECONDS = 300;

// ---- relay access (cloud functions) ---------------------------------------------------------
inline constexpr char AUTH_HEADER_NAME[] = "X-Zelpar-Auth-Key";
// The relay client key, sent as stored as the value of AUTH_HEADER_NAME (never decoded).
std::string ENCRYPTED_AUTH_KEY();
inline constexpr char ENCRYPTION_HEADER_NAME[] = "X-Zelpar-Encrypted";
// The relay's 32-byte public key in standard Base64 (44 characters).
std::string SEALED_BOX_SERVER_PUBLIC_KEY_B64();

// ---- balance and automatic top-up (US dollars) ----------------------------------------------
inline constexpr double MIN_BALANCE = 0.2;
inline constexpr int MIN_CHARGE = 5;
inline constexpr int DEFAULT_CHARGE_AMOUNT = 10;
inline constexpr int DEFAULT_TRIGGER_BALANCE = 2;
inline constexpr int AUTO_CHARGE_COOLDOWN_SECONDS = 3600;
inline constexpr int AUTO_TOPUP_WAIT_TIMEOUT_SECONDS = 120;
inline constexpr int AUTO_CHARGE_STALE_SECONDS = 300;

// ---- analytics -------------------------------------------------------------------------------
// Sent as "measurement_id" in every analytics event (not the sign-in page's identifier).
std::string GA_MEASUREMENT_ID();

// ---- paths inside the data folder -------------------------------------------------------------
inline constexpr char SUMMARIES_DB[] = ".zelpar/codebase_index.sqlite";
inline constexpr char LAST_GOAL_FILE[] = ".zelpar/last_goal.md";
inline constexpr char LAST_PROPOSAL_FILE[] = ".zelpar/last_proposal.md";
inline constexpr char PREV_GOAL_CONTEXT_FILE[] = ".zelpar/prev_goal_context.md";

// ---- limits of model work ---------------------------------------------------------------------
// Model calls one indexing run may have in flight: the processor count, at least 10.
extern const int MAX_AI_WORKERS;
inline constexpr int FILE_CHUNK_TOKEN_LIMIT = 80000;
inline constexpr int FILE_BATCH_TOKEN_LIMIT = 10000;
inline constexpr double HEADROOM_PERCENT = 0.3;
inline constexpr int TOOL_OUTPUT_CHAR_LIMIT = 50000;
inline constexpr int MAX_TOOL_CALLS = 1000;
inline constexpr int MCP_TIMEOUT_SECONDS = 300;
inline constexpr int AUTO_CHECKPOINT_THRESHOLD = 100;
inline constexpr int PROXY_TIMEOUT = 1800;

// ---- goal clarification -----------------------------------------------------------------------
inline constexpr int MAX_CLARIFICATION_ROUNDS = 5;
inline constexpr char CATCH_ALL_QUESTION[] = "Is there anything else you'd like to add?";
inline constexpr char DEFAULT_CLARIFICATION_ANSWER[] = "Implementer to decide";
inline constexpr char DEFAULT_CATCH_ALL_ANSWER[] = "No";

// ---- planning thresholds, rates and epics -----------------------------------------------------
inline constexpr int DEV_TIME_THINKING_TRANSITION = 16;  // hours
inline constexpr int SUBTASKS_TRANSITION_TIME = 16;      // hours
inline constexpr int DEV_RATE = 50;
inline constexpr double GOOGLE_SEARCH_COST = 0.05;
inline constexpr double OPENAI_SEARCH_COST = 0.02;
inline constexpr int MAX_EPIC_LENGTH = 2000;  // characters

// ---- the goal directives ----------------------------------------------------------------------
// One directive as written in a goal text: its name and its pattern's source text. Users
// compile the patterns case-insensitively and apply them in table order; removing every
// match leaves the goal's prose.
struct GoalDirectivePattern {
  std::string_view name;
  std::string_view pattern;
};

inline constexpr std::array<GoalDirectivePattern, 14> GOAL_DIRECTIVE_REGEX{{
    {"full-auto", R"(#full-auto)"},
    {"clarify", R"(#clarify)"},
    {"no-clarify", R"(#no-clarify)"},
    {"commit", R"(#commit)"},
    {"no-commit", R"(#no-commit)"},
    {"focus", R"(#focus\([^)]*?\))"},
    {"ignore", R"(#ignore\([^)]*?\))"},
    {"thinking", R"(#thinking\([^)]*?\))"},
    {"llm-family", R"(#llm-family\([^)]*?\))"},
    {"yolo", R"(#yolo)"},
    {"build", R"(#build)"},
    {"no-build", R"(#no-build)"},
    {"test", R"(#test)"},
    {"no-test", R"(#no-test)"},
}};

// One directive as a command-line flag ("--name", "--name=value" or "--name value").
struct CliDirective {
  std::string_view name;
  std::string_view desc;
  bool accept_value;
  std::string_view value_desc;  // empty when the flag takes no value
  bool repeatable;              // each value is added to a list
  std::string_view issue_key;   // the issue-record key the directive sets
};

inline constexpr std::array<CliDirective, 14> CLI_DIRECTIVES{{
    {"full-auto", "Fully automatic execution; no user input required", false, "", false,
     "full_auto"},
    {"yolo", "Execute any shell command without requesting user permission", false, "", false,
     "yolo"},
    {"thinking", "Set thinking level: more|fast", true, "level", false, "thinking"},
    {"llm-family", "Set LLM family: openai|gemini|anthropic|xai", true, "family", false,
     "llm_family"},
    {"commit", "Commit changes to the local repo", false, "", false, "commit"},
    {"no-commit", "Don't commit changes to the local repo", false, "", false, "no_commit"},
    {"clarify", "Force goal clarification even in full-auto mode", false, "", false, "clarify"},
    {"no-clarify", "The goal will not be clarified", false, "", false, "no_clarify"},
    {"test", "Force tests to be run even if testing is not enabled", false, "", false, "test"},
    {"no-test", "Tests will not be run", false, "", false, "no_test"},
    {"build", "Build the project after goal completion", false, "", false, "build"},
    {"no-build", "The project will not be built", false, "", false, "no_build"},
    {"focus", "File(s) to focus on (reverse of ignore)", true, "glob_pattern", true, "focus"},
    {"ignore", "File(s) to ignore", true, "glob_pattern", true, "ignore"},
}};

// Look-ups by directive name; null when no directive has that name.
constexpr const GoalDirectivePattern* find_goal_directive(std::string_view name) {
  for (const auto& d : GOAL_DIRECTIVE_REGEX) {
    if (d.name == name) return &d;
  }
  return nullptr;
}
constexpr const CliDirective* find_cli_directive(std::string_view name) {
  for (const auto& d : CLI_DIRECTIVES) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// ---- chat history compaction ------------------------------------------------------------------
inline constexpr int CHAT_TOKEN_THRESHOLD = 100000;  // tokens
inline constexpr double CHAT_COMPACTION_PERCENT = 0.2;
inline constexpr int CHAT_MIN_MESSAGES = 10;

// MAX_AI_WORKERS for a machine with `processors` processors (0: unknown).
constexpr int _max_ai_workers(unsigned processors) {
  return processors > 10 ? static_cast<int>(processors) : 10;
}

}  // namespace zelpar
