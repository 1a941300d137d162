// The server's side of "which of this realm's records does the other side lack": every answer a
// client's negotiation asks for, each from one snapshot of the realm's index. Outside a push the
// snapshot is the index the session read last for the realm; inside one it is the index the push
// compares its pack with, so that what the client learns is what its pack is counted against.
//
//   ids_since    the ids a realm's segment gained after a mark an earlier answer gave (or, with
//                the client's leave, the records themselves), and the mark now;
//   id_ranges    counts and digests of ranges of the realm's ascending ids, or their ids;
//   id list      a push's list of every id the realm holds, and a fetch's answer to the client's
//                list of every id it holds: the records it lacks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors.h"
#include "server/root/realm_index.h"
#include "server/session/reply.h"
#include "server/session/session_state.h"
#include "sync/messages.h"

namespace tessal_server::session {

// Every request of the negotiation goes through these two: a new request type, or a capability
// one needs, is added here and nowhere else in the session.
// The capability `request` needs that the session's hello did not announce, if any.
std::optional<std::string_view> negotiation_cap_missing(const SessionState& s,
                                                        const tessal_sync::Request& request);
// The answer to a request of the negotiation (ids_since, id_ranges, fetch_ids); none for any
// other request.
std::optional<Result<Next>> answer_negotiation(SessionState& s,
                                               const tessal_sync::Request& request);

Result<Next> answer_ids_since(SessionState& s, const tessal_sync::request::IdsSince& request);
Result<Next> answer_id_ranges(SessionState& s, const tessal_sync::request::IdRanges& request);
// A fetch by ids (what the ranges found missing): a pack of exactly the records asked for that the
// realm holds.
Result<Next> answer_fetch_ids(SessionState& s, const tessal_sync::request::FetchIds& request);
// A fetch by the client's whole list: a pack of the records the list leaves out.
Result<Next> answer_fetch_realm(SessionState& s, const tessal_sync::HeldFetchRealm& request);

// Writes the answer to an id_ranges request from the realm's index (a checked request for the
// realm it indexes). A damaged index is built again from the segment first; returns the index
// the answer came from.
Result<std::shared_ptr<const RealmIndex>> write_id_ranges(
    SessionState& s, std::shared_ptr<const RealmIndex> index,
    const tessal_sync::request::IdRanges& request);

// What a push learns before its pack, answered from `held`, the index its pack is compared with:
// with `ranges`, an empty list and then the client's id_ranges requests until its pack begins;
// else the list of every id. Leaves the line that ends it (the pack header) in `line`, and
// returns the index the answers came from, or what the session does next when the client's input
// ended or was refused.
Result<std::variant<std::shared_ptr<const RealmIndex>, Next>> answer_push_realm(
    SessionState& s, const std::string& realm_id, bool ranges,
    std::shared_ptr<const RealmIndex> held, std::string& line);

}  // namespace tessal_server::session
