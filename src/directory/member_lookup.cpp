/*
 * Looks members up on several threads that draw indexes from one shared counter. Each result goes
 * to the slot of its own index. Once the threads are joined, one pass over the slots builds the
 * output in member order, up to the lowest index that lost the network.
 */
#include "directory/member_lookup.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "lib/errors/errs.h"
#include "lib/ldap/error.h"

namespace tavix::directory {

MemberLookup ListUsersByEntryDns(BindLDAPConn& conn, log::Logger& l,
                                 const std::vector<std::string>& members, std::string_view filter,
                                 const std::vector<std::string>& attributes, size_t in_flight) {
  const size_t n = members.size();
  std::vector<std::optional<Result<model::LDAPEntry>>> found(n);
  // The index of the first member whose look-up lost the network; no member
  // after it is looked up any more.
  std::atomic<size_t> lost{n};
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n && i < lost.load();) {
      auto r = conn.Get(members[i], filter, attributes);
      if (!r && ldap::IsResultCode(r.error(), ldap::kErrorNetwork)) {
        size_t seen = lost.load();
        // Keeps the lowest failing index: a failed exchange reloads `seen`, so if members 7 and 4
        // both fail, `lost` ends at 4 in either order.
        while (i < seen && !lost.compare_exchange_weak(seen, i)) {
        }
      }
      found[i] = std::move(r);
    }
  };
  const size_t workers = std::min(std::max<size_t>(in_flight, 1), n);
  {
    std::vector<std::jthread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
  }

  MemberLookup out;
  const size_t end = lost.load();
  for (size_t i = 0; i < end; ++i) {
    // Indexes are handed out in rising order and `lost` only falls, so every slot below `end` is
    // filled.
    auto& r = *found[i];
    if (r) {
      out.entries.Items.push_back(std::move(*r));
    } else {
      l.Warnf("Get {} failed, {}", members[i], r.error());
    }
  }
  if (end < n) {
    l.Warnf("Get {} failed, {}", members[end], found[end]->error());
    out.error = errs::NewError(kCodeLdapResponseNetworkError, Error::New("LDAP Network Error"));
  }
  return out;
}

}  // namespace tavix::directory
