# Sourced by the benchmark scripts: git as a fresh user sees it (no global or system
# configuration, a fixed author), txq without automatic device enrolment or colour, and no
# automatic gc or maintenance in git's timed runs (a detached one would go on beside the next
# command, and still be writing into .git when a tree is removed).
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
export TXQ_DEVICE_AUTOENROLL=0 NO_COLOR=1
export GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=gc.auto GIT_CONFIG_VALUE_0=0
export GIT_CONFIG_KEY_1=maintenance.auto GIT_CONFIG_VALUE_1=false
