// The planning steps of a goal: relevant files, clarification rounds with the goal rewrite,
// the proposal review and the subtask split. Each step shows its progress through the
// application's spinner and leaves the input disabled; only its prompts enable it.
#include "zelpar/tarvenel.hpp"

#include "platform/tui/text_area.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/cuvlandre.hpp"
#include "zelpar/dolvrim.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/ilvestra.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/nistrel.hpp"
#include "zelpar/obrantis.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"
#include "zelpar/tembrosk.hpp"
#include "zelpar/utils.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelpar {

namespace {

spdlog::logger& log() { return *get_logger("zelpar.tarvenel"); }

// Every step reaches the terminal application through this, so a step started while
// get_state().tui is null fails with ZelparError instead of dereferencing null.
Quimbrel& tui() {
  Quimbrel* app = get_state().tui;
  if (!app) throw ZelparError("the terminal application is not running");
  return *app;
}

std::string stripped(std::string_view text) { return std::string(platform::unicode::strip(text)); }

// A plan or a goal between two horizontal rules.
std::string between_rules(std::string_view text) { return "---\n\n" + stripped(text) + "\n\n---"; }

// The record's `key` when it holds a list, else an empty one.
Json list_at(const Json& record, const char* key) {
  if (record.is_object() && record.contains(key) && record[key].is_array()) return record[key];
  return Json::array();
}

// A missing or non-numeric dev_time gives nullopt; e.g. a dev_time held as the string "3" gives
// nullopt, not 3. Both regenerate paths pass the result to dolvrim.
std::optional<double> dev_time_of(const Json& proposal) {
  if (proposal.is_object() && proposal.contains("dev_time") && proposal["dev_time"].is_number())
    return proposal["dev_time"].get<double>();
  return std::nullopt;
}

// at("text") throws when the proposal has no text, before anything is printed; every shown
// proposal, including each regenerated one, is passed to save_last_proposal.
void show_proposal(const Json& proposal, const char* header, const char* style) {
  const std::string text = proposal.at("text").get<std::string>();
  cout(header, style);
  cout(between_rules(text), "markdown");
  save_last_proposal(text);
}

// The three letters offered here must match the keys run_dolvrim passes to get_choice; changing
// one needs the other changed.
void print_review_question() {
  cout("\nDo you accept the proposal?");
  cout("  (Y) Proceed with writing code", "green");
  cout("  (G) Edit the goal and regenerate", "yellow");
  cout("  (P) Feedback on proposal and regenerate", "yellow");
  cout("      (If they conflict, goal overrides feedback)", "white");
  cout("\nCtrl+R to reset.", "white");
}

// The goal editor, prefilled with the current goal; every submission counts as an edit,
// clears the answers (they were given for the old goal) and selects the files again.
Async<Json> edit_goal_and_regenerate(Json proposal) {
  auto& workflow = get_workflow_state();
  cout("\nPlease edit the goal (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):");
  workflow.input_mode = InputMode::WAITING_FOR_GOAL;
  tui().enable_input();  // empties the editor: the prefill comes after it
  const Json& issue = workflow.issue;
  // The editor starts from the clarified goal if one is recorded, else the raw goal, else empty
  // text; a stored null becomes empty text below rather than failing get<std::string>.
  Json current = issue.contains("clarified_goal") ? issue["clarified_goal"]
                 : issue.contains("goal")          ? issue["goal"]
                                                   : Json("");
  // A failed prefill is only logged: the user can still type a goal into the empty editor.
  try {
    if (!tui().input) throw ZelparError("the editor is not composed");
    tui().input->set_text(current.is_null() ? std::string() : current.get<std::string>());
  } catch (const std::exception&) {
    log_exception(log(), "Could not prefill input field");
  }
  const std::string edited = co_await tui().wait_for_input();
  // The edit is stored as the clarified goal and the original goal stays untouched.
  workflow.issue["clarified_goal"] = edited;
  workflow.issue["clarification"] = Json::array();
  workflow.last_goal = edited;
  cout("\nUpdated goal:\n", "green");
  cout(between_rules(edited), "markdown");
  save_last_goal(edited);
  log().debug("Inline goal edit detected; regenerating proposal");
  // Files are selected again first because the new goal may need different ones; run_obrantis sets
  // its own spinner text, so the next line sets it back for this step.
  co_await run_obrantis();
  tui().disable_input("Updating the solution");
  // Unlike the feedback path, no earlier proposal text or feedback is passed; only the old
  // estimate carries over.
  Json revised = co_await dolvrim(std::nullopt, std::nullopt, dev_time_of(proposal));
  show_proposal(revised, "\nHere's the revised proposal:\n", "green");
  co_return revised;
}

// Unlike the goal edit, the goal, answers and file list are left as they are; the old proposal
// text and the feedback go to dolvrim together with the old estimate.
Async<Json> feedback_and_regenerate(Json proposal) {
  cout(
      "\nPlease provide feedback on the proposed implementation plan. If your feedback contradicts "
      "the goal, the goal takes priority. (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  tui().enable_input("Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
  const std::string feedback = co_await tui().wait_for_input();
  cout("\nFeedback:", "bold");
  cout(feedback, "blue");
  tui().disable_input("Updating the solution");
  Json revised =
      co_await dolvrim(proposal.at("text").get<std::string>(), feedback, dev_time_of(proposal));
  show_proposal(revised, "\nHere's a revised proposal:\n", "bold");
  co_return revised;
}

}  // namespace

// ---- relevant files ------------------------------------------------------------------------

Async<void> run_obrantis() {
  // Only the spinner text depends on an existing file list; e.g. after a goal edit the earlier
  // list is present, so it reads "Recompiling".
  const bool had_files = !list_at(get_workflow_state().issue, "files").empty();
  tui().disable_input(had_files ? "Recompiling list of relevant files" : "Identifying relevant files");
  std::vector<std::string> selection = co_await obrantis(get_workflow_state().issue);
  // An empty selection gets exactly one more try; if that is empty too, the empty list is still
  // stored, replacing any earlier selection.
  if (selection.empty()) {
    log().info("No files selected in first attempt. Retrying file selection.");
    selection = co_await obrantis(get_workflow_state().issue);
  }
  // Converting the vector gives a JSON array of strings, the shape that list_at and strings_of
  // read back.
  const Json files = selection;
  get_workflow_state().issue["files"] = files;
  log().info("Relevant files: {}", files.dump());
  if (selection.empty()) {
    cout("\nNo relevant files identified.", "yellow");
    co_return;
  }
  cout("\nRelevant files:", "bold");
  for (const auto& path : selection) cout("  - " + path, "blue");
}

// ---- clarification -------------------------------------------------------------------------

Async<void> run_tembrosk(bool epic) {
  auto& workflow = get_workflow_state();
  // Every run starts over: earlier answers are dropped and the clarified goal is reset to the raw
  // goal, so a second run does not build on an earlier rewrite.
  workflow.issue["clarification"] = Json::array();
  workflow.issue["clarified_goal"] = workflow.issue.at("goal");
  // The loop ends after MAX_CLARIFICATION_ROUNDS rounds or at the first round without questions;
  // either way the closing message below is printed.
  for (int round = 0; round < MAX_CLARIFICATION_ROUNDS; ++round) {
    tui().disable_input("Thinking about the " + workflow.workflow_mode);
    // tembrosk reads the issue, including the answers of every earlier round appended below.
    const Json questions = co_await tembrosk(workflow.issue, epic);
    if (questions.empty()) break;
    cout("\nPlease provide answers to the following questions.", "green");
    cout("\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to reset; macOS users may use Cmd.", "white");
    cout(
        "\nNote: If you're not sure, you can say 'I don't know', 'You decide', etc. or leave the "
        "answer blank; Zelpar will make an appropriate decision.",
        "white");
    // Recorded only once the round is complete: a cancelled round leaves no half of itself.
    Json answered = Json::array();
    // Numbering restarts at 1 each round, matching the Q/A pairs shown for this round only.
    int n = 0;
    for (const auto& record : questions) {
      const std::string question = record.at("question").get<std::string>();
      const std::string number = std::to_string(++n);
      cout("\nQ" + number + ": " + question);
      // Questions are answered one at a time; in a non-empty round the last one is the catch-all
      // that tembrosk appends.
      const std::string answer = co_await _get_clarification_answer(question);
      cout("A" + number + ": " + answer, "blue");
      answered.push_back({{"question", question}, {"answer", answer}});
    }
    Json& history = workflow.issue["clarification"];
    for (auto& entry : answered) history.push_back(std::move(entry));
    // The goal is rewritten after every answered round, so when the loop ends clarified_goal
    // reflects all the answers given.
    co_await run_ilvestra();
  }
  cout("\nNo further clarification needed.", "green");
  // For an epic the final clarified goal also becomes the epic's text.
  if (epic) workflow.epic["text"] = workflow.issue["clarified_goal"];
  workflow.input_mode = InputMode::COMMAND;
}

Async<std::string> _get_clarification_answer(std::string question) {
  // The catch-all question has its own default: answering it with only spaces gives
  // DEFAULT_CATCH_ALL_ANSWER, while a blank answer to any other question gives
  // DEFAULT_CLARIFICATION_ANSWER.
  const char* fallback =
      question == CATCH_ALL_QUESTION ? DEFAULT_CATCH_ALL_ANSWER : DEFAULT_CLARIFICATION_ANSWER;
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  tui().enable_input("Enter your answer (Ctrl+S/Ctrl+Enter to submit)");
  // Stripping comes first, so an answer of whitespace alone counts as blank.
  const std::string answer = stripped(co_await tui().wait_for_input());
  co_return answer.empty() ? std::string(fallback) : answer;
}

Async<void> run_ilvestra() {
  auto& workflow = get_workflow_state();
  const std::string mode = workflow.workflow_mode;
  tui().disable_input("Refining the " + mode + " based on clarifications");
  const Json& issue = workflow.issue;
  // The goal before the rewrite is copied, not referenced, because the rewrite below overwrites
  // clarified_goal in the same object and a reference would compare the rewrite with itself.
  const Json previous = issue.contains("clarified_goal") ? issue["clarified_goal"]
                        : issue.contains("goal")          ? issue["goal"]
                                                          : Json(nullptr);
  const std::string rewritten = co_await ilvestra(workflow.issue);
  // Stored even when unchanged, so clarified_goal always holds ilvestra's latest output.
  workflow.issue["clarified_goal"] = rewritten;
  // Only an exact string match counts as unchanged; then last_goal and the saved goal keep their
  // earlier values.
  if (previous.is_string() && previous.get_ref<const std::string&>() == rewritten) {
    cout("\nThe " + mode + " remains unchanged after clarification.", "yellow");
    co_return;
  }
  // The goal as it would be typed again: the rewrite followed by the directives it kept.
  std::string remembered = rewritten;
  // Each directive adds one line; e.g. the rewrite "Add X" with directives A and B becomes "Add
  // X\nA\nB". The directives are read from the issue, not from the rewrite.
  for (const auto& directive : list_at(workflow.issue, "directives"))
    remembered += "\n" + stage_frame::text_of(directive);
  workflow.last_goal = remembered;
  cout("\nThe " + mode + " has been updated based on your clarifications:\n", "green");
  cout(between_rules(remembered), "markdown");
  save_last_goal(remembered);
}

// ---- proposal review -----------------------------------------------------------------------

Async<void> run_dolvrim(bool auto_accept) {
  tui().disable_input("Working on a solution");
  // The first proposal is requested with no arguments; later revisions pass the old text, the
  // feedback or the estimate.
  Json proposal = co_await dolvrim();
  show_proposal(proposal, "\nHere's the proposed implementation:\n", "bold");
  if (auto_accept) {
    cout("\nProposal auto-accepted in #full-auto mode.", "yellow");
  } else {
    // The question is shown again after each revision, so every new proposal is reviewed until Y
    // is chosen.
    for (;;) {
      print_review_question();
      std::vector<std::string> keys{"y", "g", "p"};
      const std::string choice = co_await tui().get_choice(std::move(keys));
      if (choice == "y") break;
      if (choice == "g") {
        proposal = co_await edit_goal_and_regenerate(proposal);
      } else if (choice == "p") {
        proposal = co_await feedback_and_regenerate(proposal);
      } else {
        // Any other returned key prints this and asks again without changing the proposal.
        cout("\nInvalid input. Please enter 'Y', 'G' or 'P'.", "red");
      }
    }
  }
  // Reached both after Y and in full-auto mode, so the issue is updated the same way in both
  // cases.
  _accept_proposal(proposal);
  get_workflow_state().input_mode = InputMode::COMMAND;
}

void _accept_proposal(const Json& proposal) {
  Json& issue = get_workflow_state().issue;
  // dev_time is copied next to the proposal because run_nistrel reads the estimate from the issue;
  // a proposal without one stores null, which makes run_nistrel skip the split.
  issue["proposal"] = proposal;
  issue["dev_time"] = proposal.contains("dev_time") ? proposal["dev_time"] : Json(nullptr);
  // What was selected, then what the plan names; the filter keeps each path once, in the
  // order of its first mention.
  std::vector<std::string> widened = stage_frame::strings_of(list_at(issue, "files"));
  // E.g. files [a, b], modify_files [b, c] and context_files [a] collect a, b, b, c, a before
  // filtering.
  for (const char* key : {"modify_files", "context_files", "abrunks"})
    for (auto& path : stage_frame::strings_of(list_at(proposal, key))) widened.push_back(std::move(path));
  issue["files"] = filter_selections(widened);
}

// ---- subtasks ------------------------------------------------------------------------------

Async<void> run_nistrel() {
  auto& workflow = get_workflow_state();
  const Json& issue = workflow.issue;
  // No split is made when no proposal was accepted or when it is not truthy.
  if (!issue.contains("proposal") || !is_truthy(issue["proposal"])) co_return;
  // A null estimate is a normal case, a proposal without dev_time; only a non-null value that is
  // not a number throws.
  if (!issue.contains("dev_time") || issue["dev_time"].is_null()) co_return;
  if (!issue["dev_time"].is_number())
    throw std::invalid_argument("The plan's estimate is not a number: " + issue["dev_time"].dump());
  // Estimates up to and including SUBTASKS_TRANSITION_TIME keep the plan whole; only a strictly
  // larger one asks for subtasks.
  if (issue["dev_time"].get<double>() <= SUBTASKS_TRANSITION_TIME) co_return;
  // A side step: without subtasks the plan is written in one pass.
  try {
    tui().disable_input("Generating subtasks");
    Json tasks = co_await nistrel();
    workflow.issue["task_sequence"] = std::move(tasks);
  } catch (const std::exception&) {
    // On failure task_sequence keeps whatever value it had before, and planning carries on.
    log_exception(log(), "nistrel failed");
  }
}

int _list_tasks(const Json& task_sequence) {
  // Wrong types throw, but entries without a truthy short_desc are skipped quietly.
  if (!task_sequence.is_array()) throw std::invalid_argument("The subtask list is not a list");
  cout("\nZelpar will now work through the following subtasks:", "green");
  // Counts only printed lines, so entries without short_desc are not counted; run_pendrall writes
  // the goal whole when this is below 2.
  int listed = 0;
  for (const auto& task : task_sequence) {
    if (!task.is_object()) throw std::invalid_argument("A subtask is not a record: " + task.dump());
    if (!task.contains("short_desc") || !is_truthy(task["short_desc"])) continue;
    cout("  \u2500 " + stage_frame::text_of(task["short_desc"]));
    ++listed;
  }
  return listed;
}

}  // namespace zelpar
