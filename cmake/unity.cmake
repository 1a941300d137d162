# The unity build (TXQ_UNITY) compiles each target's sources in batches. These files define
# file-local helpers under names another file of the same target uses too (`put`, `kRepo`, ...),
# so they are compiled on their own. scripts/check-unity.sh lists the files to add here.
set(TXQ_UNITY_ALONE
  libs/platform/terminal_test.cc
  libs/server/accounts/store_test.cc
  libs/server/root/realm_index_test.cc
  libs/server/session/crash_test.cc
  libs/server/session/session_test.cc
  libs/server/web/public_realm_test.cc
  libs/server/web/web_host_test.cc
  src/cli/dispatch.cc
  src/cli/parser_test.cc
  src/cli/remember_passphrase_test.cc
  src/cli/render.cc
  src/cli/render_keychain.cc
  src/cli/render_test.cc
  src/crypto/age_wrappers_test.cc
  src/crypto/ssh_keys.cc
  src/repo/git_import/git_import.cc
  src/repo/history/merge_analysis.cc
  src/repo/history/merge_analysis_test.cc
  src/repo/history/realm_ops_test.cc
  src/repo/history/realm_summary_test.cc
  src/repo/history/record_change_test.cc
  src/repo/review/keychain_admin.cc
  src/repo/review/keychain_grant.cc
  src/repo/review/keychain_rotate.cc
  src/repo/review/reviews.cc
  src/repo/store/state_files_test.cc
  src/repo/sync/remotes.cc
  src/repo/verify/compact.cc
  src/repo/verify/compact_test.cc
  src/repo/workspace/base.cc
  src/repo/workspace/cache_reader_test.cc
  src/repo/workspace/materialize_test.cc
  src/repo/workspace/overlaps_test.cc
  src/repo/workspace/promote_test.cc
  src/repo/workspace/record.cc
  src/repo/workspace/scan_test.cc
  src/repo/workspace/snapshots_test.cc
  src/repo/workspace/status_test.cc
  src/repo/workspace/tree_writer_test.cc
  src/repo/workspace/worktree_ops_test.cc
  src/services/service.cc
  tests/e2e/faults_test.cc
  tests/e2e/views_test.cc
  tests/e2e/widening_sync_test.cc
)
list(TRANSFORM TXQ_UNITY_ALONE PREPEND "${CMAKE_SOURCE_DIR}/")
set(TXQ_UNITY_TARGETS)
foreach(target txq_client txq_client_test tessal_server_test tessal_web_test txq_e2e_test
               txq_platform_test)
  if(TARGET ${target})
    list(APPEND TXQ_UNITY_TARGETS ${target})
  endif()
endforeach()
set_source_files_properties(${TXQ_UNITY_ALONE} TARGET_DIRECTORY ${TXQ_UNITY_TARGETS}
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
