/*
 * Answers LDAP binds and searches on a loopback port from a script. The constructor opens the port
 * and starts an accept thread, which starts a thread for each connection. A connection's thread
 * cuts its byte stream into BER messages, decodes the id, the operation and any paging control,
 * and sends back a reply built from numbered entries or the scripted directory. The script and its
 * lower-cased DNs are filled in before the first thread starts and then only read, so they need no
 * lock; the thread list and the recorded searches are guarded by the mutex, and the counters are
 * atomic. The destructor signals an eventfd that every poll loop watches beside its socket, then
 * joins the threads.
 */
#include "support/ldap_responder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <lber.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/ldap/message.h"

namespace tavix::testing {
namespace {

// LDAP's application tags: 0x40 for the class, 0x20 when the content is constructed, then the
// operation's number. Search is 3, so 0x63; unbind carries a bare NULL, so it is 0x42 without the
// 0x20.
constexpr ber_tag_t kBindRequest = 0x60;
constexpr ber_tag_t kBindResponse = 0x61;
constexpr ber_tag_t kUnbindRequest = 0x42;
constexpr ber_tag_t kSearchRequest = 0x63;
constexpr ber_tag_t kSearchEntry = 0x64;
constexpr ber_tag_t kSearchDone = 0x65;
constexpr ber_tag_t kSearchReference = 0x73;
constexpr ber_tag_t kControls = 0xa0;

// The length of the first complete BER element in `buf`, or 0.
size_t ElementLength(const std::string& buf) {
  if (buf.size() < 2) return 0;
  auto first = static_cast<unsigned char>(buf[1]);
  size_t header = 2;
  size_t len = first;
  // Long form: the low seven bits count the length bytes that follow. 0x82 0x01 0x00 is a length
  // of 256 after a four-byte header, 260 bytes in all.
  if (first & 0x80) {
    size_t n = first & 0x7f;
    if (n == 0 || n > 4 || buf.size() < 2 + n) return 0;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    header += n;
  }
  // The element may still be arriving: 0 makes the caller keep its buffer and read more.
  return buf.size() >= header + len ? header + len : 0;
}

// Takes ownership of `ber` and frees it. ber_flatten allocates a separate copy, which is freed
// here too; when it fails, the result is empty.
std::string Flatten(BerElement* ber) {
  berval* flat = nullptr;
  std::string out;
  if (ber_flatten(ber, &flat) == 0) {
    out.assign(flat->bv_val, flat->bv_len);
    ber_bvfree(flat);
  }
  ber_free(ber, 1);
  return out;
}

// `paging` is the encoded value of the paging control, not the bare cookie; nullopt leaves the
// controls out. The first format leaves the outer sequence open so that the controls can follow
// the result inside the same message.
std::string Result(ber_int_t msgid, ber_tag_t tag, int code, const std::string& matched,
                   const std::string& diagnostic, const std::optional<std::string>& paging) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess}", msgid, tag, code, matched.c_str(), diagnostic.c_str());
  if (paging) {
    std::string oid(ldap::kPagingOid);
    berval value{paging->size(), const_cast<char*>(paging->data())};
    // One control in the [0] sequence: its OID and its value. Criticality is left out, which means
    // false.
    ber_printf(ber, "t{{sO}}", kControls, oid.c_str(), &value);
  }
  ber_printf(ber, "}");
  return Flatten(ber);
}

std::string SearchEntry(ber_int_t msgid, int i) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  std::string dn = LdapResponder::EntryDn(i);
  std::string cn = fmt::format("entry-{:04d}", i);
  ber_printf(ber, "{it{s{{s[s]}}}}", msgid, kSearchEntry, dn.c_str(), "cn", cn.c_str());
  return Flatten(ber);
}

struct Request {
  ber_int_t msgid = 0;
  ber_tag_t op = 0;
  std::optional<ldap::PagingValue> paging;
  // Kept because liblber reads just the id, the operation and the controls; DecodeSearch goes over
  // these bytes again for the rest.
  std::string element;  // the whole message
};

// A BER element read by hand: the searches of the scripted directory are
// decoded down to their filters.
struct Tlv {
  unsigned char tag = 0;
  // A view into the bytes it was read from, which must outlive it.
  std::string_view value;
};

// Takes one element off the front of `in`. When the element is incomplete or its length form is
// not supported, `in` stays as it was.
std::optional<Tlv> ReadTlv(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  Tlv t;
  t.tag = static_cast<unsigned char>(in[0]);
  auto first = static_cast<unsigned char>(in[1]);
  size_t header = 2;
  size_t len = first;
  if (first & 0x80) {
    size_t n = first & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    header += n;
  }
  if (in.size() < header + len) return std::nullopt;
  t.value = in.substr(header, len);
  in.remove_prefix(header + len);
  return t;
}

// Stops at the first element that cannot be read, so a cut-off tail is dropped and callers check
// the number of children.
std::vector<Tlv> Children(std::string_view in) {
  std::vector<Tlv> out;
  while (auto t = ReadTlv(in)) out.push_back(*t);
  return out;
}

// Big-endian two's complement: a set top bit starts from -1 so that the sign extends. 01 F4 gives
// 500, FF gives -1, no bytes give 0.
int64_t IntOf(std::string_view v) {
  int64_t n = v.empty() || !(static_cast<unsigned char>(v[0]) & 0x80) ? 0 : -1;
  for (unsigned char c : v) n = (n << 8) | c;
  return n;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7f may have; hence
  // the cast to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `filter` still points into the decoded message while the other fields are copies, so a search
// must not outlive its request. A `size_limit` of 0 means no limit.
struct DirectorySearch {
  std::string base;
  int scope = 2;
  int64_t size_limit = 0;
  Tlv filter;
  std::vector<std::string> attributes;
};

std::optional<DirectorySearch> DecodeSearch(std::string_view message) {
  auto outer = ReadTlv(message);
  if (!outer) return std::nullopt;
  auto parts = Children(outer->value);
  if (parts.size() < 2) return std::nullopt;
  // The message holds the id, then the operation. A search request's fields are base, scope, alias
  // handling, size limit, time limit, types-only flag, filter and attributes, hence the indexes 0,
  // 1, 3, 6 and 7 below.
  auto fields = Children(parts[1].value);
  if (fields.size() < 8) return std::nullopt;
  DirectorySearch s;
  s.base = std::string(fields[0].value);
  s.scope = static_cast<int>(IntOf(fields[1].value));
  s.size_limit = IntOf(fields[3].value);
  s.filter = fields[6];
  for (const auto& a : Children(fields[7].value)) s.attributes.emplace_back(a.value);
  return s;
}

// Rebuilds the filter's text for the search record. The tags are and (a0), or (a1), not (a2),
// equality (a3) and presence (87, whose value is the bare attribute name); other kinds show as
// "(?)". Values go in unescaped.
std::string FilterText(const Tlv& f) {
  auto kids = Children(f.value);
  switch (f.tag) {
    case 0xa0:
    case 0xa1:
    case 0xa2: {
      std::string out = f.tag == 0xa0 ? "(&" : f.tag == 0xa1 ? "(|" : "(!";
      for (const auto& k : kids) out += FilterText(k);
      return out + ")";
    }
    case 0xa3:
      if (kids.size() == 2) return fmt::format("({}={})", kids[0].value, kids[1].value);
      return "(?)";
    case 0x87:
      return fmt::format("({}=*)", f.value);
    default:
      return "(?)";
  }
}

// The pointer goes into `e`. Null means that the entry lacks the attribute, which differs from an
// attribute with no values.
const std::vector<std::string>* ValuesOf(const ResponderEntry& e, std::string_view name) {
  const std::string wanted = Lower(name);
  for (const auto& [n, v] : e.attributes) {
    if (Lower(n) == wanted) return &v;
  }
  return nullptr;
}

// Evaluates the filter recursively to plain true or false. An attribute the entry lacks makes an
// equality false, so a not around it matches.
bool Matches(const Tlv& f, const ResponderEntry& e) {
  auto kids = Children(f.value);
  switch (f.tag) {
    case 0xa0:
      return std::all_of(kids.begin(), kids.end(), [&](const Tlv& k) { return Matches(k, e); });
    case 0xa1:
      return std::any_of(kids.begin(), kids.end(), [&](const Tlv& k) { return Matches(k, e); });
    case 0xa2:
      return kids.size() == 1 && !Matches(kids[0], e);
    case 0xa3: {
      if (kids.size() != 2) return false;
      const auto* values = ValuesOf(e, kids[0].value);
      if (values == nullptr) return false;
      const std::string wanted = Lower(kids[1].value);
      return std::any_of(values->begin(), values->end(),
                         [&](const std::string& v) { return Lower(v) == wanted; });
    }
    case 0x87: {
      // Holds even for an entry scripted without an objectClass, so the usual match-everything
      // filter finds it.
      if (Lower(f.value) == "objectclass") return true;
      const auto* values = ValuesOf(e, f.value);
      return values != nullptr && !values->empty();
    }
    default:
      return false;
  }
}

// Whether `d` is `b` (scope 0) or lies below it; both lower-cased.
bool InScope(std::string_view d, std::string_view b, int scope) {
  // One-level scope (1) leaves out the base itself; base (0) and subtree (2) include it.
  if (d == b) return scope != 1;
  if (scope == 0) return false;
  // The comma keeps the match on a whole name component: under "dc=test", "ou=a,dc=test" passes
  // and "ou=a,xdc=test" does not. The size check keeps the index in range.
  return d.size() > b.size() + 1 && d.ends_with(b) && d[d.size() - b.size() - 1] == ',';
}

std::string EntryMessage(
    ber_int_t msgid, const std::string& dn,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // Leaves three sequences open (message, entry, attribute list), closed together after the loop.
  ber_printf(ber, "{it{s{", msgid, kSearchEntry, dn.c_str());
  for (const auto& [name, values] : attrs) {
    ber_printf(ber, "{s[", name.c_str());
    // "o" takes an explicit length, so values with zero bytes, such as a binary objectGUID,
    // survive; "s" would stop at the first one.
    for (const auto& v : values) ber_printf(ber, "o", v.data(), static_cast<ber_len_t>(v.size()));
    ber_printf(ber, "]}");
  }
  ber_printf(ber, "}}}");
  return Flatten(ber);
}

std::string ReferenceMessage(ber_int_t msgid, const std::string& url) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{s}}", msgid, kSearchReference, url.c_str());
  return Flatten(ber);
}

// The attributes of one entry as a request names them, ranged beyond
// `limit` values.
std::vector<std::pair<std::string, std::vector<std::string>>> Selected(
    const ResponderEntry& e, const std::vector<std::string>& requested,
    const ResponderScript& script) {
  const int limit = script.range_limit;
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // Adds one attribute to the answer with its values from index `from` on. `asked` tells that the
  // request itself named a range; the answer then carries one even if all values would fit.
  auto ranged = [&](const std::string& name, const std::vector<std::string>& values, size_t from,
                    bool asked) {
    const size_t n = values.size();
    const size_t cap = limit > 0 ? static_cast<size_t>(limit) : n;
    if (!asked && n <= cap) {
      out.emplace_back(name, values);
      return;
    }
    // The upper bound stays a number, so the client is never told it has reached the end. With 3
    // values and a limit of 2, a request from 2 gets values 2 and 0 as "range=2-3".
    if (script.endless_ranges && n > 0) {
      std::vector<std::string> part;
      for (size_t i = from; i < from + cap; ++i) part.push_back(values[i % n]);
      out.emplace_back(fmt::format("{};range={}-{}", name, from, from + cap - 1), std::move(part));
      return;
    }
    // A range starting past the last value leaves the attribute out of the entry.
    if (from >= n) return;
    // With 3200 values and a limit of 1500 the ranges are 0-1499, 1500-2999 and 3000-*.
    const size_t end = std::min(n, from + cap);
    std::string upper = end == n ? "*" : std::to_string(end - 1);
    std::string named = fmt::format("{};range={}-{}", name, from, upper);
    // Only the name changes; the values are still those of the proper range.
    if (!script.bad_range_name.empty() && from == script.bad_range_from) {
      named = script.bad_range_name;
    }
    out.emplace_back(std::move(named),
                     std::vector<std::string>(values.begin() + static_cast<int64_t>(from),
                                              values.begin() + static_cast<int64_t>(end)));
  };
  const bool all =
      requested.empty() || std::find(requested.begin(), requested.end(), "*") != requested.end();
  for (const auto& [name, values] : e.attributes) {
    if (all) {
      ranged(name, values, 0, false);
      continue;
    }
    for (const auto& r : requested) {
      const std::string lr = Lower(r);
      const std::string ln = Lower(name);
      if (lr == ln) {
        ranged(name, values, 0, false);
      } else if (lr.starts_with(ln + ";range=")) {
        // Skips the name and the seven characters of ";range=". "member;range=1500-*" leaves
        // "1500-*", of which the lower bound 1500 is used; the upper end comes from `range_limit`.
        const std::string spec = lr.substr(ln.size() + 7);
        ranged(name, values, static_cast<size_t>(std::stoul(spec.substr(0, spec.find('-')))), true);
      }
    }
  }
  return out;
}

// Returns nullopt when not even the message id can be read. Operations other than a search need no
// more than their id and tag.
std::optional<Request> Decode(const std::string& bytes) {
  berval in{bytes.size(), const_cast<char*>(bytes.data())};
  BerElement* ber = ber_init(&in);
  if (ber == nullptr) return std::nullopt;
  Request r;
  r.element = bytes;
  ber_len_t len = 0;
  if (ber_scanf(ber, "{i", &r.msgid) == LBER_ERROR) {
    ber_free(ber, 1);
    return std::nullopt;
  }
  r.op = ber_peek_tag(ber, &len);
  if (r.op == kSearchRequest) {
    ber_scanf(ber, "x");  // the request itself is not read
    if (ber_peek_tag(ber, &len) == kControls) {
      char* last = nullptr;
      // The controls are the optional last part of the message; `last` marks where their sequence
      // ends.
      for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT;
           t = ber_next_element(ber, &len, last)) {
        berval oid{0, nullptr};
        berval value{0, nullptr};
        ber_int_t critical = 0;
        // "m" hands out pointers into the buffer of `ber` without allocating, so there is nothing
        // to free, but the bytes must be copied before ber_free. Criticality and value are both
        // optional, hence the peeks.
        ber_scanf(ber, "{m", &oid);
        if (ber_peek_tag(ber, &len) == LBER_BOOLEAN) ber_scanf(ber, "b", &critical);
        if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING) ber_scanf(ber, "m", &value);
        ber_scanf(ber, "}");
        ldap::Control c;
        c.oid.assign(oid.bv_val, oid.bv_len);
        if (value.bv_val != nullptr) c.value.assign(value.bv_val, value.bv_len);
        if (c.oid == ldap::kPagingOid) r.paging = ldap::ParsePagingControl(c);
      }
    }
  }
  ber_free(ber, 1);
  return r;
}

}  // namespace

struct LdapResponder::Impl {
  // Not owned; gives the threads access to the public object's atomic counters and its silenced
  // flag.
  LdapResponder* owner;
  ResponderScript script;
  int listen_fd = -1;
  // An eventfd that the destructor writes and no thread reads, so it stays readable and one write
  // wakes every thread.
  int wake_fd = -1;
  std::mutex mu;  // guards threads and searches
  std::vector<std::thread> threads;
  std::vector<std::string> searches;
  std::vector<std::string> lower_dns;  // of script.directory, set before any thread

  // Pages answered per connection: the cookie carries the next offset.
  void Serve(int fd) {
    // Bytes received but not yet answered; a message may be spread over several reads.
    std::string buf;
    // Counts the search requests of this connection for `fail_page`; a new connection starts over.
    int page = 0;
    char chunk[4096];
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // After an interrupted poll both `revents` are 0, so the loop simply polls again.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      // The bytes are read and dropped rather than left in the socket: poll would otherwise return
      // at once, and the peer's close would go unseen. Nothing is counted while silent.
      if (script.silent || owner->silenced_.load()) continue;
      buf.append(chunk, static_cast<size_t>(n));
      bool open = true;
      // One read can bring several requests; every complete one is answered, in order, before the
      // next poll.
      for (size_t len; open && (len = ElementLength(buf)) > 0;) {
        std::string element = buf.substr(0, len);
        buf.erase(0, len);
        auto req = Decode(element);
        // LDAP defines no response to an unbind, so the connection is just closed, as it is for an
        // undecodable message.
        if (!req || req->op == kUnbindRequest) {
          open = false;
          break;
        }
        std::string out;
        if (req->op == kBindRequest) {
          ++owner->binds_;
          // The bind's name and credentials are not looked at; the script alone decides the
          // result.
          out = Result(req->msgid, kBindResponse, script.bind_code, script.bind_matched_dn,
                       script.bind_diagnostic, std::nullopt);
        } else if (req->op == kSearchRequest) {
          ++owner->searches_;
          out = Answer(*req, ++page);
        } else {
          continue;  // abandon and others: no answer
        }
        if (!WriteAll(fd, out)) open = false;
      }
      if (!open) break;
    }
    close(fd);
  }

  // The scripted directory's answer: the matching entries, a page of them
  // when the request pages, the references and the final result.
  std::string DirectoryAnswer(const Request& req) {
    auto search = DecodeSearch(req.element);
    if (!search) return Result(req.msgid, kSearchDone, 2, "", "undecodable search", std::nullopt);
    {
      // Held just for the record; matching reads data that no longer changes.
      std::lock_guard lock(mu);
      std::string attrs;
      for (const auto& a : search->attributes) attrs += (attrs.empty() ? "" : ",") + a;
      searches.push_back(search->base + "|" + FilterText(search->filter) + "|" + attrs);
    }
    bool base_known = false;
    std::vector<const ResponderEntry*> found;
    const std::string base = Lower(search->base);
    for (size_t i = 0; i < script.directory.size(); ++i) {
      const auto& e = script.directory[i];
      // Tested as a subtree whatever scope was requested, and before the filter: a container that
      // exists merely through an entry below it is known, and a filter that matches nothing ends
      // in code 0, not 32.
      if (InScope(lower_dns[i], base, 2)) base_known = true;
      if (InScope(lower_dns[i], base, search->scope) && Matches(search->filter, e)) {
        found.push_back(&e);
      }
    }
    if (!base_known) return Result(req.msgid, kSearchDone, 32, "", "no such object", std::nullopt);
    const bool paged = req.paging.has_value() && req.paging->size > 0;
    size_t offset = 0;
    // The cookie is the plain offset into `found`, which is built anew for each page and comes out
    // the same for the same request. Five matches in pages of 2 give the cookies "2", "4" and then
    // an empty one.
    if (paged && !req.paging->cookie.empty()) offset = std::stoul(req.paging->cookie);
    size_t end = found.size();
    if (paged) end = std::min(end, offset + req.paging->size);
    int code = 0;
    // The entries up to the limit are still sent, followed by code 4 (sizeLimitExceeded).
    if (search->size_limit > 0 && end - offset > static_cast<size_t>(search->size_limit)) {
      end = offset + static_cast<size_t>(search->size_limit);
      code = 4;
    }
    std::string out;
    for (size_t i = offset; i < end; ++i) {
      out += EntryMessage(req.msgid, found[i]->dn, Selected(*found[i], search->attributes, script));
    }
    // Only the first page carries the references, so a paged search gets them once.
    if (search->scope == 2 && offset == 0) {
      for (const auto& url : script.referrals) out += ReferenceMessage(req.msgid, url);
    }
    std::optional<std::string> control;
    if (paged) {
      // An empty cookie tells the client that this was the last page; the size 0 says that the
      // total is not known.
      control =
          ldap::PagingControl(0, end < found.size() ? std::to_string(end) : std::string()).value;
    }
    return out + Result(req.msgid, kSearchDone, code, "", "", control);
  }

  // The cookie of a paged answer names the search and the next offset.
  std::string Answer(const Request& req, int page) {
    // From here the directory decides everything: `entries`, `paging`, `search_code` and the
    // scripted failures have no effect on it.
    if (!script.directory.empty()) return DirectoryAnswer(req);
    // Pages count from 1, so the default 0 never matches. Returning here leaves `started_` alone:
    // a first page that fails this way takes no search number.
    if (script.fail_page == page) {
      return Result(req.msgid, kSearchDone, script.fail_code, "", "scripted failure", std::nullopt);
    }
    int search = 0;
    int offset = 0;
    int count = script.entries;
    bool paged = script.paging && req.paging.has_value() && req.paging->size > 0;
    const std::string cookie = req.paging ? req.paging->cookie : "";
    // A later page: "3:200" continues search 3 at entry 200, on whichever connection it arrives.
    if (paged && !cookie.empty()) {
      size_t colon = cookie.find(':');
      search = std::stoi(cookie.substr(0, colon));
      offset = std::stoi(cookie.substr(colon + 1));
    } else {
      // Only first pages take a new number, counted over all connections.
      search = ++owner->started_;
    }
    // 250 entries in pages of 100 give 100, 100 and 50; without paging all come at once.
    if (paged) count = std::min<int>(static_cast<int>(req.paging->size), script.entries - offset);
    // Derived from the offset, so the client must keep its page size: offset 200 with size 100 is
    // page 3.
    int search_page = paged ? offset / static_cast<int>(req.paging->size) + 1 : 1;
    if (script.fail_search == search && script.fail_search_page == search_page) {
      return Result(req.msgid, kSearchDone, script.fail_search_code, "", "scripted failure",
                    std::nullopt);
    }
    std::string out;
    for (int i = offset; i < offset + count; ++i) out += SearchEntry(req.msgid, i);
    std::optional<std::string> control;
    if (paged) {
      int next = offset + count;
      std::string more = next < script.entries ? fmt::format("{}:{}", search, next) : "";
      control = ldap::PagingControl(0, more).value;
    }
    // Earlier pages report success; `search_code` is kept for the page that ends the search.
    bool last = !paged || offset + count >= script.entries;
    out += Result(req.msgid, kSearchDone, last ? script.search_code : 0, "", "", control);
    return out;
  }

  static bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the peer into a false return instead of a SIGPIPE that would end the test
      // process.
      ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void AcceptLoop() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The destructor empties this list from another thread.
      std::lock_guard lock(mu);
      threads.emplace_back([this, fd] { Serve(fd); });
    }
  }
};

LdapResponder::LdapResponder(ResponderScript script) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->script = std::move(script);
  // Same order as `script.directory`: DirectoryAnswer uses one index for both.
  for (const auto& e : impl_->script.directory) impl_->lower_dns.push_back(Lower(e.dn));
  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so the kernel picks a free one, and getsockname writes it back
  // for port().
  if (bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, 64) != 0 ||
      getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("LDAP responder: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC);
  // The accept thread may get a client at once and add to the same vector; the lock makes it wait
  // until its own entry is in place. The raw pointer stays valid because the destructor joins the
  // threads before `impl_` goes.
  std::lock_guard lock(impl_->mu);
  impl_->threads.emplace_back([impl = impl_.get()] { impl->AcceptLoop(); });
}

LdapResponder::~LdapResponder() {
  // A write to an eventfd takes an eight-byte integer.
  uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
  std::vector<std::thread> threads;
  // The accept loop may add a thread until it has seen the wake-up.
  while (true) {
    {
      std::lock_guard lock(impl_->mu);
      // Moved out so that the joins run without the lock, which the accept loop needs to finish
      // adding a connection. Once that loop is joined nobody adds any more, and a later pass finds
      // the list empty.
      for (auto& t : impl_->threads) threads.push_back(std::move(t));
      impl_->threads.clear();
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Closed only after the joins, since the threads poll both descriptors.
  close(impl_->listen_fd);
  close(impl_->wake_fd);
}

// Returns a copy taken under the lock, so it can be called while connections are being served.
std::vector<std::string> LdapResponder::DirectorySearches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->searches;
}

// Pads to at least four digits: 7 gives "cn=entry-0007,dc=responder,dc=test".
std::string LdapResponder::EntryDn(int i) { return fmt::format("cn=entry-{:04d},{}", i, kBase); }

}  // namespace tavix::testing
