#include "services/tools.h"

#include <string>
#include <utility>

namespace txq::mcp {

namespace {

Value schema(std::string_view type, std::string_view description = {}) {
  Value s = Value::object();
  s.push("type", type);
  if (!description.empty()) s.push("description", description);
  return s;
}

Value string_array(std::string_view description = {}) {
  Value s = Value::object();
  s.push("type", "array");
  s.push("items", schema("string"));
  if (!description.empty()) s.push("description", description);
  return s;
}

// The four argument schemas several tools share.
Value view_schema() {
  return schema("string",
                "View name; defaults to the reach (every realm the local keychain can open)");
}
Value realm_schema() {
  return schema(
      "string",
      "Realm name or id. For record/record_all, omitting it routes each tracked path back "
      "to its own realm (new paths default to public); elsewhere it defaults to public");
}
Value paths_schema() { return string_array("Paths relative to the repository root"); }
Value reason_schema() { return schema("string", "Optional reason recorded with the operation"); }

// Properties in the order given.
Value props(std::vector<std::pair<std::string_view, Value>> members) {
  Value p = Value::object();
  for (auto& [name, s] : members) p.push(std::string(name), std::move(s));
  return p;
}

}  // namespace

Value tool(std::string_view name, std::string_view description, Value properties,
           const std::vector<std::string_view>& required) {
  Value input = Value::object();
  input.push("type", "object");
  input.push("properties", std::move(properties));
  Value req = Value::array();
  for (std::string_view r : required) req.push(Value(r));
  input.push("required", std::move(req));
  Value t = Value::object();
  t.push("name", name);
  t.push("description", description);
  t.push("inputSchema", std::move(input));
  return t;
}

std::vector<Value> tool_definitions() {
  std::vector<Value> tools;
  tools.push_back(tool("info", "Repository name, root, default view, and realm/view/change counts.",
                       props({}), {}));
  tools.push_back(
      tool("status",
           "Working-tree status against a view: added/modified/deleted entries plus rename hints.",
           props({{"view", view_schema()}, {"include_ignored", schema("boolean")}}), {}));
  tools.push_back(tool("diff_summary",
                       "Summary of changed paths against a view (no file contents).",
                       props({{"view", view_schema()}}), {}));
  tools.push_back(tool(
      "log",
      "Revealed changes, newest last, filtered by realm, author, touched path, or recorded time "
      "(unix seconds). Superseded changes are hidden unless superseded=true.",
      props({{"realm", schema("string")},
             {"author", schema("string", "Substring of name/email or verify-key prefix")},
             {"path", schema("string", "File or directory path relative to the repository root")},
             {"since", schema("integer")},
             {"until", schema("integer")},
             {"superseded", schema("boolean", "Include superseded changes")}}),
      {}));
  tools.push_back(tool("show", "One change with its operations, by id or unique id prefix.",
                       props({{"change", schema("string")}}), {"change"}));
  tools.push_back(tool(
      "verify",
      "Verify the store. Returns problems (failures) and warnings (honest gaps such as unproven "
      "imported review decisions); the call itself succeeds either way.",
      props({{"view", view_schema()}}), {}));
  tools.push_back(tool("realm_list", "List realms with kind and id.", props({}), {}));
  tools.push_back(tool("view_list", "List views and the realms they project.", props({}), {}));
  tools.push_back(tool(
      "review_threads",
      "Review records grouped by proposal thread, with lifecycle status, authority audits, and "
      "event summaries.",
      props({{"realm", schema("string")},
             {"status",
              schema("string", "open, approved, rejected, abandoned, superseded, or promoted")},
             {"author", schema("string")},
             {"change", schema("string", "Change id a thread must reference")}}),
      {}));
  tools.push_back(
      tool("path_policy_list", "Local and creator-signed path-to-realm rules.", props({}), {}));
  tools.push_back(tool("review_authority_list",
                       "Realm creators, trusted reviewers (local and signed), and revocations.",
                       props({{"realm", schema("string")}}), {}));
  tools.push_back(tool("attest_list",
                       "Current creator-signed push attestation per realm (who may push via a sync "
                       "server), plus recorded-but-unenforced ones.",
                       props({{"realm", schema("string")}}), {}));
  tools.push_back(tool(
      "keychain_status",
      "Whether the keychain is plaintext or encrypted, and whether this machine can unlock it.",
      props({}), {}));
  tools.push_back(
      tool("keychain_recipients",
           "Encrypted-keychain recipients and realm grants, readable without unlocking.", props({}),
           {}));
  tools.push_back(tool(
      "record",
      "Record the given paths as signed changes. Without a realm, each tracked path routes back to "
      "the realm it lives in and new paths default to public; one change is recorded per routed "
      "realm. Path policy and ignore rules are enforced and refusals are errors; there is "
      "deliberately no force option.",
      props({{"paths", paths_schema()},
             {"realm", realm_schema()},
             {"message", schema("string")},
             {"view", view_schema()}}),
      {"paths", "message"}));
  tools.push_back(tool(
      "record_all",
      "Record every non-ignored visible change in the view, one signed change per routed realm "
      "(tracked paths stay in their own realm; new paths default to public, or to the given "
      "realm).",
      props({{"realm", realm_schema()}, {"message", schema("string")}, {"view", view_schema()}}),
      {"message"}));
  tools.push_back(
      tool("restore_paths",
           "Overwrite the named working-tree paths with their recorded state from a view.",
           props({{"view", schema("string")}, {"paths", paths_schema()}}), {"view", "paths"}));
  tools.push_back(tool(
      "amend",
      "Record the current workspace state of a change's paths as a replacement and mark the old "
      "change superseded. Supersession, never erasure.",
      props({{"change", schema("string", "Change to amend; defaults to your latest change")},
             {"paths", paths_schema()},
             {"message", schema("string")},
             {"reason", reason_schema()}}),
      {}));
  tools.push_back(
      tool("unrecord",
           "Append the inverse of a change and mark it superseded. Forward-only: recorded content "
           "remains in history and exported bundles. Refuses when later changes touched the same "
           "paths.",
           props({{"change", schema("string")}, {"reason", reason_schema()}}), {"change"}));
  tools.push_back(
      tool("promote",
           "Declassification: record file state from a source view into a target realm, optionally "
           "linked to an approved review thread. Only use on explicit user instruction.",
           props({{"paths", paths_schema()},
                  {"from_view", schema("string")},
                  {"to_realm", schema("string", "Target realm; defaults to public")},
                  {"message", schema("string")},
                  {"review", schema("string", "Approved proposal id to link")}}),
           {"paths", "from_view", "message"}));
  tools.push_back(tool("review_propose",
                       "Create a signed review proposal naming one or more changes.",
                       props({{"realm", realm_schema()},
                              {"title", schema("string")},
                              {"description", schema("string")},
                              {"changes", string_array()}}),
                       {"title", "changes"}));
  tools.push_back(tool(
      "review_comment", "Attach a signed comment to a change or review record.",
      props({{"realm", realm_schema()}, {"subject", schema("string")}, {"body", schema("string")}}),
      {"subject", "body"}));
  tools.push_back(tool("review_approve",
                       "Record a signed approval of a proposal or change, signed by the local "
                       "identity.",
                       props({{"realm", realm_schema()},
                              {"subject", schema("string")},
                              {"message", schema("string")}}),
                       {"subject"}));
  tools.push_back(tool(
      "review_reject", "Record a signed rejection with a required reason.",
      props(
          {{"realm", realm_schema()}, {"subject", schema("string")}, {"reason", schema("string")}}),
      {"subject", "reason"}));
  tools.push_back(tool(
      "merge_preview",
      "A realm's heads, merge base, and per-path three-way outcomes (clean paths and conflicts). "
      "Read-only; running the merge itself is a human decision made with the txq CLI.",
      props({{"realm", schema("string", "Realm name or id")}}), {"realm"}));
  tools.push_back(tool(
      "conflicts",
      "Conflict records across the reach with open/resolved status, or (with cross_realm) "
      "workspace paths whose live state spans more than one reach realm.",
      props({{"realm", schema("string")},
             {"status", schema("string", "open or resolved")},
             {"cross_realm",
              schema("boolean", "Report cross-realm path overlaps instead of conflict records")}}),
      {}));
  return tools;
}

}  // namespace txq::mcp
