/*
 * Asks a model, through ai::zandrop with the four tools named in FROLBANE_TOOLS, for the command
 * that runs the project's tests, then screens the reply before anything uses it.
 * _frolbane_build_prompt builds the prompt from the fixed instructions in kTemplate followed by
 * the folder tree. frolbane() clears the remembered discovery first. As a result, a run that ends
 * in nullopt, the empty text or an exception leaves last_discovered_test() empty. Only a one-line
 * reply without "NONE" that authorise_shell_command lets run is stored, trimmed, together with
 * whether that decision came with a sandbox.
 */
#include "zelpar/frolbane.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/tools/uvlarn.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"

#include "platform/unicode/unicode.hpp"

#include <spdlog/spdlog.h>

namespace zelpar {

namespace {

using stage_frame::issue_family;
using stage_frame::text_of;


// The folder tree is appended right after the last heading, so the text must keep ending with that
// heading and a newline. The tools it lists are the ones in FROLBANE_TOOLS, and the word NONE it
// asks for is what frolbane() searches the reply for.
constexpr const char* kTemplate =
    "\n# Task\nYou are an agent that must determine the **single most likely command** to\nrun "
    "this repository's tests. You may read files and use the `elvorask`\ntool to run shell "
    "commands. If you discover a viable, verified command,\nreturn the command, otherwise "
    "return the word `NONE`.\n\n"
    "## Rules of engagement\n"
    "- **Be fast, safe, and minimally invasive.** Prefer discovery and “dry-run/collect-only” "
    "probes over running the full test suite.\n"
    "- **Verify before returning.** A command is only acceptable if a quick probe shows that "
    "it is the project's test runner: it lists tests, collects tests, or runs a tiny subset "
    "and exits successfully.\n"
    "- **No destructive ops.** Do not modify files, install packages, start services or run "
    "migrations. Avoid commands with `--watch`, `--coverage` (slow) or long e2e suites unless "
    "that is the only way to verify.\n"
    "- **Monorepos are allowed.** With several subprojects, pick the top-level test command "
    "or the most prominent package; `cd` into the right subdirectory for verification if "
    "needed.\n\n"
    "## What to look for (in this order)\n"
    "1. **CI configs** (highest signal): `.github/workflows/*.yml`, `.gitlab-ci.yml`, "
    "`.circleci/config.yml`, `.travis.yml`, `azure-pipelines.yml`. Extract the exact test "
    "step command(s).\n"
    "2. **Task runners**: `Makefile` (`make test`), `justfile` (`just test`), `Taskfile.yml` "
    "(`task test`).\n"
    "3. **Language-specific markers & defaults**:\n"
    "   - JavaScript/TypeScript: `package.json` (`scripts.test`), workspaces; fallbacks "
    "`npx jest`, `npx vitest run`, `npx mocha`, `npx playwright test`, `npx cypress run`.\n"
    "   - Python: `tox.ini` or `[tool.tox]` -> `tox -q`; `noxfile.py` -> `nox`; `pytest.ini`, "
    "`pyproject.toml [tool.pytest.ini_options]` or `tests/` -> `pytest -q`; fallback "
    "`python -m unittest`.\n"
    "   - Java/Kotlin: `pom.xml` -> `mvn -q test`; `build.gradle*` -> `./gradlew test || "
    "gradle test`.\n"
    "   - Go: `go.mod` -> `go test ./...`.\n"
    "   - Rust: `Cargo.toml` -> `cargo test`.\n"
    "   - .NET: `*.sln` or `*.csproj` -> `dotnet test --nologo`.\n"
    "   - Ruby: `Rakefile` (`rake test`), or `bundle exec rspec`.\n"
    "   - PHP: `composer.json` `scripts.test` or `vendor/bin/phpunit`.\n"
    "   - C/C++: `ctest` (when a CMake tree is present), `meson test`, `ninja test`, "
    "`make test`.\n"
    "   - Bazel/Pants: `bazel test //...`, `pants test ::`.\n\n"
    "## How to verify cheaply (pick 1 fast probe that proves it's the right runner)\n"
    "- JS: when `package.json` has `scripts.test`, run `{npm|yarn|pnpm} run -s test -- -h` or "
    "the framework's `--list` or `--help`; Jest `npx jest --listTests --ci` or `--help`, "
    "Vitest `npx vitest --help` or `npx vitest list`, Playwright `npx playwright test --list` "
    "(if supported) or `--help`.\n"
    "- Pytest: `pytest -q --collect-only` (expects a nonzero test count if tests exist; exit "
    "code 0).\n"
    "- Unittest: `python -m unittest -h` (help OK), or `python -m unittest discover -s tests "
    "-p 'test*.py' -v -f -k smoke` if a smoke test exists.\n"
    "- tox: `tox -q -a` (list envs) or `tox -q -e py --notest` if `py` exists.\n"
    "- Maven: `mvn -q -DskipTests help:describe -Dcmd=test` (help exists) or "
    "`mvn -q -Dtest=*NoSuchTest* test` to ensure the lifecycle runs quickly.\n"
    "- Gradle: `./gradlew -q tasks --all | grep -i '^test'` or `./gradlew -q testClasses`.\n"
    "- Go: `go test ./... -list=.` (lists tests; exit 0).\n"
    "- Rust: `cargo test -- --list` (lists tests; exit 0).\n"
    "- .NET: `dotnet test -?` (help) or `dotnet test --list-tests` (if supported).\n"
    "- CTest: `ctest -N` (shows the tests to be run; exit 0).\n\n"
    "A probe is considered **successful** if:\n- Exit code is 0 **and**\n- Output clearly "
    "indicates test runner help/list/collection OR shows a\n  non-zero number of discovered "
    "tests.\n\nIf every probe fails or finds no tests, return the word `NONE`.\n\n"
    "## Confidence scoring (for explainability)\n"
    "- +3 if a CI config shows the command.\n"
    "- +2 if there is an explicit script or task target (e.g. `scripts.test`, `make test`).\n"
    "- +1 if a runner config is present (e.g. `pytest.ini`, `pom.xml`).\n"
    "- -1 if the runner program is missing (the probe says command not found).\n"
    "- -2 if the probe lists zero tests or fails to collect.\n\n"
    "Pick the **single best** verified command (highest score; break ties by project "
    "conventions).\n\n"
    "## Available tools    \n- `kestrum`: To list the contents of a directory.\n- `ostravik`: "
    "To get summaries of files.\n- `read_file`: To read the contents of a file.\n- "
    "`elvorask`: To execute shell commands.\n\n"
    "## Output\nRespond with the simplest version of the verified command that will run the "
    "tests,\nexamples:\n\n`pytest -q --collect-only` -> `pytest`\n`tox -q -a` -> `tox`\n`npx "
    "vitest list` -> `npx vitest`\n\n"
    "**Only** return the command, **do not** include any prose, explanations,\ncode fences or "
    "other decorations. Assume your response will be passed directly\nto the shell for "
    "execution.\n\nIf you cannot find a viable, verified command, you **must** return the "
    "single\nword `NONE` (don't include backticks).\n\n"
    "# Codebase Folder Structure\n";

}  // namespace

// The tree is awaited before concatenating, so a failure in folder_tree reaches the caller and no
// prompt is built. The trailing newline ends the tree's last line.
Async<std::string> _frolbane_build_prompt() {
  const std::string tree = co_await stage_frame::folder_tree();
  co_return kTemplate + tree + "\n";
}

namespace {

// A function-local static, created on first use and shared by every call. frolbane() writes it and
// last_discovered_test() reads it.
std::optional<DiscoveredTest>& discovered_test() {
  static std::optional<DiscoveredTest> last;
  return last;
}

}  // namespace

// Returns a copy, so a later discovery does not change what a caller already holds.
std::optional<DiscoveredTest> last_discovered_test() { return discovered_test(); }

Async<std::optional<std::string>> frolbane() {
  spdlog::info("==FROLBANE==");
  // Reset before the first await, so every exit that does not reach the final assignment leaves no
  // earlier command behind. That includes an exception from the tree or the model call.
  discovered_test().reset();
  const std::string prompt = co_await _frolbane_build_prompt();
  spdlog::debug("{}", log_quote(prompt));
  // Models are chosen for the test-discovery purpose and for the family of the current workflow
  // issue; the second argument is left unset.
  std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::DISCOVER_TESTS, std::nullopt,
                                                 issue_family(get_workflow_state().issue));
  Json params = Json::object();
  params["tools"] = Json::array();
  // The tools are sent by name only, and params carries nothing else.
  for (const char* name : FROLBANE_TOOLS) params["tools"].push_back(name);
  auto call = ai::zandrop(std::move(models), prompt, std::move(params));
  const Json answers = co_await std::move(call);
  // Only the first answer is used, and at() throws if the call returned none. A null first answer
  // counts as an empty reply and ends at the empty-text return below.
  const Json& first = answers.at(0);
  const std::string answer = first.is_null() ? std::string() : text_of(first);
  spdlog::info("Testing command: {}", log_quote(answer));
  // The search is case-insensitive and covers the whole reply. So "none", "NONE." and even a
  // command that merely contains those letters, e.g. "pytest -k nonempty" (upper-cased
  // "NONEMPTY"), all end as nullopt.
  if (platform::unicode::upper(answer).find("NONE") != std::string::npos) co_return std::nullopt;

  // The answer becomes the goal's test command, run by the shell: one line, and only what
  // the approval-gated shell would run for a model.
  const std::string command(platform::unicode::strip(answer));
  // A reply of only whitespace returns the empty text rather than nullopt and stores nothing.
  if (command.empty()) co_return std::string();
  // Checked after trimming, so a trailing newline is allowed but an embedded one, e.g.
  // "make\ntest", is refused.
  if (command.find_first_of("\r\n") != std::string::npos) {
    spdlog::warn("The discovered test command spans more than one line; not used");
    co_return std::nullopt;
  }
  // The trimmed command passes the same gate as a command the model runs itself, with
  // DISCOVERED_TEST_REASON as the reason shown; the decision may ask the developer.
  const ai::tools::ShellDecision decision =
      co_await ai::tools::authorise_shell_command(command, Json(DISCOVERED_TEST_REASON));
  if (!decision.run) {
    spdlog::info("The discovered test command is not allowed to run: {}", log_quote(decision.refusal));
    co_return std::nullopt;
  }
  // Stores the trimmed command, while the value returned below is the untrimmed reply. sandboxed
  // records whether the decision carried a sandbox.
  discovered_test() = DiscoveredTest{command, decision.sandbox.has_value()};
  co_return answer;
}

}  // namespace zelpar
