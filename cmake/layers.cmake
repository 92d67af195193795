# The layers of the program, lowest first. A file may include headers of its
# own area and of every area on its own layer or below it, never of an area
# above: the lower layers know nothing of the ones that call them.
#
# An area is a folder under wendro/ (wendro/main.cpp is the area `main`), or
# the provider library lumolib/ as a whole. A new area gets its place here;
# until it has one, the `layering` test fails and names it.
set(WENDRO_LAYERS
  "core"
  "codec toml tokens"
  "lumolib"              # the provider library: it may use core and codec
  "record config"
  "memory fetch"         # the lesson store, notes and the memory tool; document fetch and index
  "embeddings"           # the shared embedding model; installs itself as memory's embedder
  "board"                # the work boards shared by a project's agents
  "hooks"
  "session"
  "update"               # the self-update: it reads release versions from session
  "accounting"           # the books of model calls, mechanics and activity rows
  "activity"             # the activity log and store; installs its writer into the accounting
  "chat"                 # the path to the main model; it books through accounting
  "supervisor inject pellomar team"  # and the mechanisms that call chat; the instruction documents; turn scoring; the team client and sync
  "commands"             # the learning, board, protocol and configure commands
  "handlers"             # the hook event handlers, reached through the session layer's hooks
  "server"
  "mcp"                  # the MCP server of the `mcp` command
  "import"               # memory import: other agents' files, the journal, the review
  "ui"                   # the local web UI server of the `ui` command
  "instance"             # the team server of the `instance` command; it shares the web UI's records
  "cli main")            # the command line stays on top
