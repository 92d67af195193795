// The embedded default configuration: the file a first run writes, the
// reference that older files are upgraded against, and the source of every
// default. Kept byte for byte; tests compare the written file with it.
#include "wendro/config/template.hpp"

namespace wendro::config {

namespace {
// The raw string takes quotes and backslashes literally, so the text is written as it should
// appear in the file; it must not contain the closing sequence itself. It starts right after the
// opening parenthesis, so there is no blank first line, and it ends with a line feed. In TOML a
// key belongs to the table header above it, so version and log_level have to stay ahead of
// [model]. Values such as 0.0 and 2.0 keep their decimal point because TOML tells floats from
// integers. The [[teams]] example is commented out, so a new file belongs to no team.
constexpr std::string_view kTemplate = R"TOML(# Wendro configuration file.
# Every key is required: a missing or unknown key is a hard parse error.

# Layout version of this file. Wendro upgrades a file with an older number
# when it loads it, and refuses a file with a newer one.
version = 6

# Log level for system messages (none, info, debug)
# • none: No logging output (cleanest experience)
# • info: Show important operations and status messages
# • debug: Show detailed debugging information
log_level = "info"

# Model Wendro uses for the text it writes: the verify-gate, task resolution,
# plan, lesson extraction, and everything else it asks a model to write.
# `stavrin:auto` uses the hub key from `sentrel login`: Wendro reads it from
# the `.env` file in sentrel's config directory, or from STAVRIN_API_KEY in
# the environment or in the `.env` file in Wendro's config directory. To use
# your own provider instead, change `name` below to a model of that provider
# with its key variable, for example `ollama:<model>`. The decision model
# below lists more providers.
[model]
# Provider-qualified model identifier.
name = "stavrin:auto"
# Reasoning effort hint for thinking-capable models.
# Valid values: "low", "medium", "high", "xhigh", "max".
reasoning_effort = "low"
# Maximum output tokens (0 = provider default/unlimited where supported).
max_tokens = 8192
# Retry count and exponential-backoff base delay.
max_retries = 1
retry_timeout = 30
# Total deadline for one HTTP or WebSocket request attempt; 0 disables it.
request_timeout_seconds = 300
# SSE/WebSocket response inactivity limit; 0 disables it. Does not extend the total deadline.
stream_timeout_seconds = 0
# Persistent WebSocket for stavrin/chatgpt requests ("http" opts out); other providers ignore it.
request_transport = "websocket"

# Calibrated decisions: a request that has not answered after 1 s is sent
# once more, the first answer to arrive counts, and after 5 s the questions
# go unanswered. A model is required. An unanswered question fails open:
# nothing is refused or sent back because of it. Writing remains on the
# model above.
# Same keys as the model above: the hub key from `sentrel login` or
# STAVRIN_API_KEY for `stavrin:auto`; or an own provider, for example
# `reroziva:jev-latest` with REROZIVA_API_KEY, `cloudflare:reroziva/jev` with
# CLOUDFLARE_API_KEY and CLOUDFLARE_ACCOUNT_ID, or `ollama:<model>`.
[decision]
model = "stavrin:auto"
# Ask this model whether each recalled lesson bears on the request, and leave
# out those that do not: one extra decision call per request.
# Unavailable keeps candidates.
recall = true
# Ask this model which earlier tool results the task still needs, and guide
# the compaction summary: one extra decision call per compaction when the
# results fit in one batch. Unavailable sends nothing.
compaction = true

# The shared socket transport, which this platform does not have: both keys
# are read and change nothing. `wendro serve` needs --stdio or --http here,
# and runs until it is stopped (over --stdio, or until its input ends).
[server]
# The socket's path (unused on this platform).
socket = ""
# Minutes idle before a socket server would exit on its own (unused on this
# platform: no server here exits for being idle).
idle_exit_minutes = 60

# What Wendro keeps of the sessions it has seen.
[sessions]
# Minutes without an event before a session that has not reported its end
# counts as ended: its lessons are extracted and the server frees the memory
# it holds. 0 turns this off.
idle_extract_minutes = 30
# Days a saved session, with its transcript, is kept after its last event.
# 0 deletes it once the session has ended and its lessons are extracted.
retention_days = 7

# What Wendro keeps of its activity record, which `wendro stats` and the
# record page (`wendro ui`) read.
[activity]
# Days each session's events are kept in full. Older events are removed; the
# daily counts, tokens and costs stay, and so do checks, stopped calls, lesson
# activity and failures. At least 1.
timeline_days = 14

# Wendro installs new releases by itself: it checks the release service once
# a day, and the request carries only the version that is running. A build
# without a release date (one made with `make build`) never checks.
[update]
auto = true

# Settings for `wendro instance`, which runs this install as a team's server.
[instance]
# Address and port the team server listens on.
listen = "127.0.0.1:7870"
# PEM files of the HTTPS certificate chain and its private key. Both empty
# serves plain HTTP, which is allowed only on a loopback address, for example
# behind a proxy on the same machine that serves HTTPS.
tls_cert = ""
tls_key = ""

# Teams this install belongs to, one [[teams]] table each. A session in one of
# a team's repositories reads the team's lessons and rules and sends the team
# server its project facts and work memos. The admin issues the key.
#
# [[teams]]
# name = "acme"
# url = "https://team.example.com:7870"
# key = "wnk_..."
# remotes = ["git@git.example.com:acme/app.git"]
# # Optional: folders whose sessions use the team when the remote is not listed.
# folders = ["~/work/acme"]

# ═══════════════════════════════════════════════════════════════════════
# LEARNING - lessons and orientation memory
# Extracts generalizable lessons from conversations and injects relevant
# ones into future sessions. Separate from memory — learning is narrower
# and structured: actionable facts scored by confidence.
# Storage: learning/{project}/{role}/ — project-scoped, role-filtered.
# ═══════════════════════════════════════════════════════════════════════

[learning]
# Enable the learning system (lessons + orientation memory, distill + recall)
enabled = true

[learning.evolution]
# Write rules from the lessons and try each one on part of the sessions; a
# rule is kept only when the completion check passes more often with it.
# false turns every generated rule off: the rule kill switch.
enabled = true
# Promotion is counterfactual: a trial randomizes each session into control
# (trigger observed, artifact not applied) or treatment (artifact applied), so
# both arms run concurrently on the same population; both are scored by the
# execution-verified verify-gate verdict and API calls. A decision needs a
# posterior difference beyond 2.5 standard deviations; with these defaults a
# behavior with no real effect is promoted in under 5% of trials.
# Verdicts required in each arm before the arms are compared.
min_samples = 10
# Smallest pass-rate gain worth promoting; also the non-inferiority bound a
# cheaper behavior must hold.
noise_margin = 0.15
# Relative API-call increase tolerated for a negligible gain; also the saving
# that promotes a behavior whose pass rate stays within the noise margin.
cost_allowance = 0.10
# Extra relative API-call increase allowed per unit of pass-rate gain.
cost_per_gain = 2.0
# Treatment sessions with a scored verdict after which an undecided trial retires as inconclusive.
max_trial_uses = 40

# Verify-gate: on self-reported `done`, run a checklist before accepting.
# The free deterministic pre-gate (state changed but no successful check ran
# since the change) and goal recitation are always on; detector thresholds
# (loop / no-progress) are fixed constants.
[gate]
enabled = true
# Offer notes when completion evidence is unsettled.
unsettled_advisory = true
# Maximum unsettled-condition notes per request, including the first. Zero disables them.
max_unsettled_notes = 1

# Check role + user intent after native pre-call guards. Allow when uncertain.
# Uses the model above; only independently confirmed conflicts block.
# Permanent learned guards remain controlled by learning.evolution.enabled.
[authorizer]
enabled = true
# 0 disables similarity scoring. A positive threshold logs routing decisions and skips Jev
# for eligible reads whose highest rule similarity is below it (experimental example: 0.35).
# A positive threshold needs the authorizer enabled and a decision model set in [decision].
similarity = 0.0

# pellomar: a local, calibrated verifier (lumolib::pellomar, ONNX on CPU)
# that reads the turn's event trace when the agent hands back and predicts
# whether the user's next turn will be a correction, and of which class
# (not_done, unrequested, rule_violation, ...). Observe-only: the scores are
# appended to pellomar.jsonl in the data directory next to the verify-gate
# verdict, and logged when log_level is "debug".
# `model` is a Hugging Face repo (files under onnx/; HF_TOKEN for a private
# one) or a local directory holding the export.
# Off by default: nothing acts on the scores. Set `enabled = true` to collect them.
[pellomar]
enabled = false
model = "zanth/pellomar"

# advise: on a loop or recovery alarm the steer note can carry content. One
# call to the model above reads the request, the last tool receipts and
# any stuck-keyed experience records and answers with a short observation that
# points at a receipt (`#N`), or skips — never a command, never code. One in
# four eligible alarms gets the plain note instead (control arm), and every
# note is logged to advise.jsonl in the data directory with the gate verdict
# that followed, so the trigger can later be fit on whether advice helped.
[advise]
enabled = true

# Adaptive external plan manager. The agent never receives a plan mutation
# tool; it emits a sparse signal alongside real work and this manager makes one
# structured decision from the request, agent context, plan, and evidence.
[plan]
enabled = true

# Condense: task-aware narrowing of oversized tool outputs. A result whose own
# output exceeds tokens_threshold becomes a candidate; results under it are kept
# exactly as returned and never shown to a model. The decision model answers
# three yes-or-no questions per chunk of a candidate: does it report a failure,
# does it hold the data the call or the task asks for, does it name a path or
# line to act on. Kept chunks get limited neighbouring context. Long lines
# kept only as diagnostics may be excerpted; the original stays readable.
# Nothing selected -> a recovery notice, except that an error is never omitted.
# Runs AFTER the agent's fixed size cap: it narrows only what the agent
# would actually have received.
[condense]
enabled = true
# Learn a bounded per-session trigger from realized condenser savings. The
# runtime multiplier starts at 1.0 and stays within 0.5x..2.0x of
# tokens_threshold. False preserves the fixed threshold exactly.
adaptive = true
# Per-result trigger (estimated tokens of that single text result). 0 = off.
# Keep well below the agent's own size cap: that cap is the ceiling applied
# first, this is the smart narrowing applied to what survives it.
tokens_threshold = 5000

# Inject: put the section of a project document that fits the current work
# into the conversation. The documents are the ones that AGENTS.md and
# CLAUDE.md point to.
[inject]
enabled = true
# How many references deep to follow, starting from AGENTS.md or CLAUDE.md.
max_depth = 2
# Most documents kept, and the largest one read, in bytes.
max_files = 200
max_file_bytes = 65536
# A section longer than this many tokens is cut into parts of this size.
max_unit_tokens = 600
# Per injection: sections, and tokens including the text around each section.
max_units_per_injection = 3
max_tokens_per_injection = 1200
# Per user turn, and for injected text still in the conversation.
max_tokens_per_turn = 3000
max_live_tokens = 12000
)TOML";
}  // namespace

// The view refers to a string literal, which exists for the whole run of the program, so callers
// may keep it without copying and must not free it. Code that wants to change the text, for
// example to fill in a user's model names, has to make its own std::string first.
std::string_view default_config_template() { return kTemplate; }

}  // namespace wendro::config
