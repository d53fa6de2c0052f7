// The text of `vorn help`: the command forms, grouped by what they are for.
#include "cmd/dispatch.h"

namespace vorn::cmd {

// The declaration in cmd/dispatch.h must be visible here: a const at namespace scope is private to
// its file by default, and the earlier extern declaration is what lets other files link to it. The
// raw literal lets quotes such as those around "task" stand unescaped, and everything between the
// parentheses is printed as it is, including the # remarks and the hand-aligned columns. The text
// starts right after the opening parenthesis, so there is no blank first line, and the closing
// delimiter stays on its own line because the newline before it is the final newline that the
// header promises. The dashes, dots and ellipses are not ASCII, so the file's encoding reaches the
// terminal.
const std::string_view kHelpText =
    R"HELP(vorn — scripting for programs that mix plain code with LLMs, services and data

Language:
  vorn, vorn repl                               # REPL
  vorn run <file.vorn> [--watch]                # run a script; --watch reruns it on change
  vorn build [dir] [entry] [-o out]             # bundle into a standalone binary (.vornapp archive)
  vorn check <file|dir>… [--types] [--strict]   # strict: type warnings fail CI
  vorn debug [--dap] [file.vorn]                # interactive or DAP debugger
  vorn profile <file.vorn>                      # run a script, then count its calls
  vorn test [path…] [-q] [-run filter]          # test functions in test files
  vorn stdlib [pkg]                             # browse the standard library
  vorn fmt [--check] <file.vorn|dir>…           # rewrite in the canonical layout
  vorn lint [file.vorn|dir]…                    # style and correctness rules
  vorn doc [file.vorn|dir]…                     # the pub functions and their comments
  vorn notebook <file.vorn> [-o output.html]    # run cells, write an HTML page
  vorn bench [path…] [-n N]                     # run benchmarks
  vorn gen "task" [-o out.vorn] [--run]         # an LLM writes the script
  vorn update                                   # update vorn itself
  vorn upgrade                                  # upgrade the project's packages
  vorn info                                     # system information
  vorn doctor                                   # check the installation
  vorn lsp                                      # language server for editors
  vorn mcp serve <file.vorn>                    # a script as an MCP server on stdio
  vorn ollama list|chat|ps                      # local models through Ollama
  vorn vllm list|chat|health                    # local models through vLLM
  vorn version                                  # print the version
  vorn help [command]                           # this text, or one command's usage

Concurrency (default — not asyncio):
  map/filter fan-out · gather/parallel · race · timeout · spawn.await · channels
  VORN_WORKERS=N                                # default pool size of map and filter

Fine-tune (private by default — data stays local):
  vorn train prepare -o vorn-sft --expand [--from private.jsonl]
  vorn train eval [--run] [--limit N] [--from gold.jsonl] [--live]
  vorn train finetune --private --preset qwen-7b
  vorn train offline -o vorn-airgap --expand    # air-gapped GPU kit
  vorn train presets                            # model presets
  vorn train finetune --backend openai --allow-upload --wait  # explicit cloud
  vorn train chat "write hello" [--model ft:...]
  vorn train status --job ftjob-...
  vorn prompt [--few N]                         # teaching prompt for LLMs (alias: teach)
  vorn eval [dir]                               # smoke run of scripts
  vorn test [path…]                             # test functions
  vorn train eval                               # gold accuracy

Packages & modules (for other developers):
  vorn new module <name>                        # scaffold a library module
  vorn new app <name>                           # scaffold an application
  vorn new cli <name>                           # scaffold a command-line tool
  vorn mod check [dir] [--tests]                # validate a module
  vorn mod pack [dir] [-o x.zip]                # pack a module
  vorn init | get | install | list              # project dependencies (vorn.json)
  vorn outdated                                 # newer registry versions of locked packages
  vorn packages list [q]                        # the catalog packages/index.json
  vorn packages search <q>
  vorn packages info <name>
  vorn packages get <name[@constraint]>

Registry (public packages with ed25519 signing):
  vorn registry search [q]
  vorn registry info <name>
  vorn registry install <name[@constraint]>
  vorn registry keygen [name]                   # make a signing key
  vorn registry keys                            # list local keys
  vorn registry trust <ns> <pubkey|--key name>
  vorn registry untrust <ns> [pubkey]
  vorn registry trusts
  vorn registry trust-rotate <ns> <new-pubkey> [--retire old]
  vorn registry serve [--addr host:port] [--data dir]  # run a registry
  vorn publish [--key name]                     # sign and upload a package
)HELP";

}  // namespace vorn::cmd
