// kalders: the embedded host's command-line program. Loads the module as a real host does, then
// runs IDL statements against it: a script file, statements given with -e, or an interactive
// prompt. Without a script it first lists every routine the module registered (like HELP, /DLM)
// and checks them against the module's .dlm file; --list does only that.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "dlm_check.h"
#include "interpreter.h"
#include "kalders_host/host.h"
#include "syntax.h"

#ifdef KALDERS_HAVE_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace {

// Goes to stdout for --help, which then exits 0, and to stderr for a bad command line, which exits
// 2.
void Usage(FILE *to) {
  fprintf(
      to,
      "usage: kalders [--module PATH] [--list | --prompt | -e STATEMENTS... | FILE.pro | -]\n"
      "       kalders --help\n"
      "Loads the idl_kalders module as an IDL host does and runs IDL statements against it.\n"
      "\n"
      "  FILE.pro       runs the script: routines, then main-level statements, or a batch of\n"
      "                 statements (- reads it from standard input); the exit status is 0,\n"
      "                 EXIT's STATUS, or 1 after an error\n"
      "  -e STATEMENTS  runs the statements as a one-line script; several -e run in turn in\n"
      "                 one session, up to the first that fails or exits\n"
      "  --list         lists the module's routines and checks them against its .dlm file\n"
      "                 (exit status 1 when they disagree)\n"
      "  --prompt       reads statements at a prompt even when standard input is not a terminal\n"
      "  (nothing)      lists and checks, then reads statements at a prompt on a terminal\n"
      "  --module PATH  loads the module from PATH instead of the build's idl_kalders.so\n"
      "  --help, -h     prints this text\n"
      "\n"
      "Ctrl-C stops a running program between statements; at the prompt, EXIT or end of input\n"
      "ends the session.\n"
      "\n"
      "Environment:\n"
      "  KALDERS_MODULE           the module to load when --module is not given\n"
      "  KALDERS_STRICT_KEYWORDS  1: a routine that aborts with keyword processing still open\n"
      "                           is reported (a check for the module's developers)\n"
      "  KALDERS_THREADS          threads MESH_THIN and GZIP of large files may use (1: none\n"
      "                           besides the caller's)\n"
      "  KALDERS_TWAIN_DSM        the TWAIN source manager library the scanner routines use\n"
      "  SANE_CONFIG_DIR          SANE's configuration (examples/sane for the scanner example)\n"
      "  PULSE_SERVER             the sound server the sound routines connect to\n"
      "  IDL_TMPDIR, TMPDIR       the folder FILEPATH(/TMP) and temporary files use\n");
}

// One line per routine, kind and name padded into columns, with the argument range and a keywords
// mark.
void ListRoutines(const std::vector<khost::RoutineInfo> &routines) {
  for (auto &r : routines) {
    printf("    %-9s %-20s args %d-%d%s\n", r.isFunction ? "Function" : "Procedure", r.name.c_str(),
           r.minArgs, r.maxArgs, r.keywords ? "  keywords" : "");
  }
}

// Lists the registered routines and compares them with the .dlm file. Returns 0 when they agree.
int ListAndCheck(const std::string &module) {
  // An unreadable .dlm returns 1 before any comparison; otherwise each problem goes to stderr and
  // any problem at all gives 1.
  auto routines = khost::Routines();
  printf("** IDL_KALDERS - %s\n    Loaded DLM, %zu routines.\n", module.c_str(), routines.size());
  ListRoutines(routines);
  std::vector<khost::RoutineInfo> described;
  std::string why;
  std::string dlm = khost::DlmPathFor(module);
  if (!khost::ReadDlm(dlm, &described, &why)) {
    fprintf(stderr, "kalders: %s\n", why.c_str());
    return 1;
  }
  auto problems = khost::CompareWithDlm(routines, described);
  for (auto &p : problems) fprintf(stderr, "kalders: %s: %s\n", dlm.c_str(), p.c_str());
  if (!problems.empty()) return 1;
  printf("    %s agrees with the registered routines.\n", dlm.c_str());
  fflush(stdout);
  return 0;
}

// Runs as the SIGINT handler and only forwards to Interpreter::Interrupt.
void OnInterrupt(int) { kscript::Interpreter::Interrupt(); }

// Ctrl-C while a statement runs asks it to stop instead of ending the program.
void CatchInterrupts(bool on) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  // Turning it off restores the default action, so Ctrl-C while waiting at the prompt ends the
  // program instead of being held for a statement.
  sa.sa_handler = on ? OnInterrupt : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

// Reads one physical line; false at the end of input.
bool ReadLine(const char *prompt, bool terminal, std::string *line) {
#ifdef KALDERS_HAVE_READLINE
  // readline returns null at end of input and its text is freed here after copying; empty lines
  // are kept out of the history.
  if (terminal) {
    char *text = readline(prompt);
    if (!text) return false;
    *line = text;
    if (*text) add_history(text);
    free(text);
    return true;
  }
#endif
  // The prompt is written only for a terminal and flushed because it ends without a newline.
  if (terminal) {
    fputs(prompt, stdout);
    fflush(stdout);
  }
  return static_cast<bool>(std::getline(std::cin, *line));
}

int Prompt(kscript::Interpreter &interp) {
  bool terminal = isatty(STDIN_FILENO) != 0;
  std::string line;
  while (!interp.exited()) {
    std::string statement;
    const char *prompt = "KALDERS> ";
    bool more = false;
    // Physical lines are joined with '\n' into one statement while ContinuesOnNextLine says the
    // line goes on, and the prompt switches to the continuation form.
    while (ReadLine(prompt, terminal, &line)) {
      statement += (statement.empty() ? "" : "\n") + line;
      more = kscript::ContinuesOnNextLine(line);
      if (!more) break;
      prompt = "       $ ";
    }
    // End of input with nothing gathered ends the session; a statement cut off mid-continuation is
    // still run.
    if (statement.empty() && !more && std::cin.eof()) break;
    CatchInterrupts(true);
    // Interrupts are caught only while the statement runs, never while reading.
    interp.RunLine(statement);
    CatchInterrupts(false);
    fflush(stdout);
    // On piped input the session ends after the statement that reached end of input.
    if (!terminal && std::cin.eof()) break;
  }
  // Moves the terminal to a fresh line after end of input; EXIT skips it.
  if (terminal && !interp.exited()) putchar('\n');
  return interp.exited() ? interp.exitStatus() : 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string module = khost::DefaultModulePath();
  std::string script;
  std::vector<std::string> statements;
  bool list = false, prompt = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    } else if (!strcmp(argv[i], "--module") && i + 1 < argc) {
      module = argv[++i];
    } else if (!strcmp(argv[i], "--list")) {
      list = true;
    } else if (!strcmp(argv[i], "--prompt")) {
      prompt = true;
    } else if (!strcmp(argv[i], "-e") && i + 1 < argc) {
      statements.push_back(argv[++i]);
    } else if (script.empty() && (argv[i][0] != '-' || !strcmp(argv[i], "-"))) {
      script = argv[i];
    } else {
      Usage(stderr);
      return 2;
    }
  }
  // At most one mode may be chosen, although -e itself may repeat.
  if (int(list) + int(prompt) + int(!statements.empty()) + int(!script.empty()) > 1) {
    Usage(stderr);
    return 2;
  }

  // A negative result is a failed load with a message from LastLoadError; 0 means IDL_Load itself
  // refused.
  int loaded = khost::LoadModule(module);
  if (loaded < 0) {
    fprintf(stderr, "kalders: cannot load %s: %s\n", module.c_str(),
            khost::LastLoadError().c_str());
    return 1;
  }
  if (loaded == 0) {
    fprintf(stderr, "kalders: IDL_Load of %s returned 0\n", module.c_str());
    return 1;
  }
  // What the load printed has been shown already; the host also keeps it for its next reader, the
  // interpreter, which would show it a second time.
  khost::TakeOutput();

  int status = 0;
  {
    kscript::Interpreter interp(
        [](const std::string &text) { fwrite(text.data(), 1, text.size(), stdout); });
    // Each -e text runs in the same interpreter, so variables carry over; the first nonzero status
    // or EXIT stops the rest.
    if (!statements.empty()) {
      CatchInterrupts(true);
      for (const std::string &text : statements) {
        status = interp.RunSource(text, "-e");
        if (status != 0 || interp.exited()) break;
      }
    } else if (script == "-") {
      // Standard input is read to its end and run as a single source, not line by line as at the
      // prompt.
      std::string source((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
      CatchInterrupts(true);
      status = interp.RunSource(source, "<stdin>");
    } else if (!script.empty()) {
      CatchInterrupts(true);
      status = interp.RunFile(script);
    } else {
      // The check's status stands unless the prompt session ends with EXIT; --list never reaches
      // the prompt, and without --prompt it runs only on a terminal.
      status = ListAndCheck(module);
      if (!list && (prompt || isatty(STDIN_FILENO))) {
        int exitStatus = Prompt(interp);
        if (interp.exited()) status = exitStatus;
      }
    }
    // Flushed while the interpreter still exists, before shutdown runs the module's exit handlers.
    fflush(stdout);
  }
  // Variables are gone before the module's exit handlers run and it is unloaded.
  khost::Shutdown();
  return status;
}
