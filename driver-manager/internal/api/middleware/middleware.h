#pragma once

// The request filters of the local API.

#include <chrono>
#include <string>
#include <vector>

#include "driver-manager/pkg/routes/routes.h"
#include "driver-manager/pkg/state/state.h"
#include "libs/base/thread_annotations.h"

namespace qor::api {

// The in-progress mark shared by every route: one request at a time.
struct SingleOperation {
  qor::Mutex singleOperationMtx;
  bool singleOperationOngoing QOR_GUARDED_BY(singleOperationMtx) = false;

  // Sets the mark when it is free; true when this call set it.
  bool TryMark() QOR_EXCLUDES(singleOperationMtx) {
    qor::MutexLock lock(singleOperationMtx);
    if (singleOperationOngoing) return false;
    singleOperationOngoing = true;
    return true;
  }
  void Clear() QOR_EXCLUDES(singleOperationMtx) {
    qor::MutexLock lock(singleOperationMtx);
    singleOperationOngoing = false;
  }
  bool Ongoing() QOR_EXCLUDES(singleOperationMtx) {
    qor::MutexLock lock(singleOperationMtx);
    return singleOperationOngoing;
  }
};

// Lets one request at a time through to the rest of the chain. Another one
// is answered 423 at once, or, when its query parameter "waitUntilUnlocked"
// is not empty, looks again every `waitUntilUnlockedWaitTime` until it
// passes: set aside by the server meanwhile when it can (Context::Defer),
// so that a waiting request holds no thread. The mark is cleared however
// the chain ends, an exception included.
routes::HandlerFunc SingleAccessLimiterMiddleware(SingleOperation& op,
                                                  std::chrono::nanoseconds waitUntilUnlockedWaitTime);

// Answers 425 unless the engine reports a connection.
routes::HandlerFunc IsConnectedMiddleware(const state::State& state);

// Which "Host" names a request may carry. A web page can reach us through
// a name of its own that it makes resolve to one of our addresses (DNS
// rebinding), and its browser then sends that name: only names that we
// know to be ours, and addresses, are accepted.
struct HostPolicy {
  // The listen address has no host or a wildcard one (every interface):
  // any IP address is accepted too, since a page's own name never is one.
  bool AnyAddress = false;
  // Lower-case names without port, brackets or trailing dot.
  std::vector<std::string> Hosts;
};

// This machine's own name (gethostname), lower case; "" when unknown.
std::string MachineName();

// The loopback names, plus the host of the listen address; with every
// interface, "localhost", `machine_name` and any address.
HostPolicy NewHostPolicy(const std::string& listen_host, const std::string& machine_name = MachineName());
// True when the "Host" header value names an accepted host (any port). An
// absent or empty value names no host and is accepted here: the server
// refuses it where HTTP requires one.
bool IsAllowedHost(const HostPolicy& policy, const std::string& host_header);

// Local applications do not send "Origin"; browsers do, for pages of any
// site. Requests made by a web page (cross-site requests) and requests whose
// "Host" names a foreign host (DNS rebinding) are answered 403 before
// anything else runs.
routes::HandlerFunc LocalRequestOnlyMiddleware(HostPolicy policy);

}  // namespace qor::api
