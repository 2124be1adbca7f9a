/*
 * Produces the list of usage tips as a new vector of strings on every call. All texts are fixed
 * except one, which splices in the guide address of the current deployment. That is why the list
 * is assembled at call time rather than held as a constant. Nothing is cached or shared between
 * calls, and each caller owns the vector it receives.
 */
#include "zelpar/config/tips.hpp"

#include "zelpar/deployment.hpp"

namespace zelpar::config {

// Each call asks get_deployment() again and builds every entry anew. A caller that shows several
// tips can call this once and pick from the result instead of rebuilding the whole list for each
// tip.
std::vector<std::string> TIPS() {
  // The address is copied into a local string before the list is built, so the returned tips hold
  // their own text. The result of get_deployment() is dereferenced without a check, so it must
  // yield a usable object whenever tips are requested.
  const std::string guide = get_deployment()->guide_url;
  // The entries keep the order written here, and the count of tips is simply the size of the
  // returned vector, not a number kept anywhere else. Only the fifth entry depends on `guide`; it
  // is joined by plain string concatenation, so the address appears exactly as the deployment
  // gives it. Backticks inside the texts are ordinary characters of the strings and reach the
  // caller unchanged. Inserting or removing an entry shifts the position of every entry after it.
  return {
      "#focus and #ignore directives can take glob patterns to match multiple files, e.g. `#focus(subdir/*)`",
      "Use the #full-auto directive to skip clarification and proposal steps.",
      "If you're starting a new project, use project specific tools for initial setup (e.g. create-react-app) instead of asking Zelpar to create these files.",
      "Update .zelparignore to constrain the files Zelpar considers. Reducing the scope increases speed and reduces costs.",
      "Review " + guide + " to learn how to use Zelpar effectively.",
      "Multiple directives can be used in a single goal.",
      "An ideal goal will take a developer less than 5 days to complete. If your goal is larger, consider breaking it down into smaller goals.",
      "If you are not sure when asked a clarifying question, you can always say 'I don't know' or 'I am not sure'. Zelpar will try to make a reasonable assumption based on the context.",
      "Narrowing the focus of Zelpar using the #focus directive will speed up the process and reduce costs.",
      "Run `/init` when starting with a new project to create essential Zelpar configurations like `.zelparrc`.",
      "Lost? Type `/help` in Zelpar to display a list of all available commands and their usage.",
      "Monitor your spending and current balance by using the `/usage` command.",
      "If Zelpar doesn't seem to ever consider a file or files that it should, check .zelparignore. The file, it's extension types or directory might be ignored.",
      "Use the #commit directive to automatically save Zelpar's changes to your git repository with a detailed commit message.",
      "If Zelpar is struggling with a goal, try using the #thinking(more) directive.",
      "If you want quicker results, use the #thinking(fast) directive in your goal.",
      "Use the #llm-family directive to choose the LLM family for performance and cost optimization, e.g. `#llm-family(gemini)`.",
      "Use the /linting command to set linting commands to enable Zelpar to lint code generated.",
      "Use the #yolo directive to stop Zelpar from asking you for permission to run shell commands.",
      "Use the #clarify and #no-clarify directives to control if Zelpar will ask you to clarify your goal.",
      "Use the #test directive to get Zelpar to run and fix any failing tests.",
      "Use the #build directive to get Zelpar to build the project after it has completed work on the goal.",
      "Use the /auto-commit setting to turn automatic commits on or off.",
      "Use the /testing command to set the command to run tests and to determine if tests should be automatically run at the end of every goal.",
      "Use the /building command to set the command to build the project and to determine if the project should be built at the end of every goal.",
      "Use Ctrl+R to reset Zelpar at any time; even if it's in the middle of a task.",
      "Some terminals prevent Ctrl+V from pasting large amounts of text; use F2 instead.",
      "The last goal is written out to .zelpar/last_goal.md",
      "The last proposal generated is written out to .zelpar/last_proposal.md",
      "# directives can also be provided on the command line, just replace # with --, e.g. --full-auto",
      "Pressing tab will auto-complete and cycle through possible commands, e.g. /g<tab> will auto-complete it to /goal",
      "Pressing tab will auto-complete and cycle through possible directives, e.g. #th<tab> will auto-complete it to #thinking(",
      "Pressing tab will auto-complete and cycle through possible files, e.g. @some<tab> will auto-complete it to @dir1/dir2/some_file.ext",
      "Use up/down keys to re-use past commands.",
      "Use the --usage command line option to write out session stats to a file.",
      "Use `/goal continue` to continue work on the previously completed goal.",
      "Use the /logging command to log tool calls.",
      "Use `/chat continue` to continue the previous chat conversation.",
      "Use the `/save` command within a chat to save the conversation to a file.",
      "To fix a tricky bug, use /chat to discuss it; once understood, ask Zelpar to launch a goal from within the chat to fix it.",
      "macOS users may use the Cmd key instead of the Ctrl key.",
      "Use the /reindex command to force Zelpar to update its index after changes to the codebase.",
      "Use the /epic command to decompose an epic into smaller goals.",
      "Directives provided with /epic will be also be applied to the goals generated from the epic.",
      "Use the /hurnolt command to work on multiple goals defined in a file.",
  };
}

}  // namespace zelpar::config
