// Host names, addresses and their text forms.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tarn/socklib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "handles.h"

namespace {

using tarn::detail::AddrInfoPtr;

// Every reentrant host-entry lookup gets its own work area of this size.
constexpr size_t kHostWorkAreaSize = 8192;

// The strings and address lists that entry points to are stored in workArea. The object must
// therefore outlive any use of the returned hostent, and a copy of it would still point into the
// first one.
struct HostEntryLookup {
  hostent entry{};
  std::array<char, kHostWorkAreaSize> workArea{};
};

// The entry, or null when the lookup failed (work area too small included).
const hostent *lookUpHostByName(const char *name, HostEntryLookup &lookup) {
  int lookupError = 0;
#if defined(__sun)
  // This form of the call returns the entry itself, or null on failure, so no separate result
  // pointer is needed.
  return gethostbyname_r(name, &lookup.entry, lookup.workArea.data(),
                         static_cast<int>(lookup.workArea.size()), &lookupError);
#else
  hostent *result = nullptr;
  // This form reports errors through its return value, but a host that is not found may also show
  // only as a null result. Starting from null and returning result covers both.
  if (gethostbyname_r(name, &lookup.entry, lookup.workArea.data(), lookup.workArea.size(), &result,
                      &lookupError) != 0) {
    return nullptr;
  }
  return result;
#endif
}

// The reverse of lookUpHostByName, with the same null result on failure and the same lifetime
// rule. The address is in network byte order.
const hostent *lookUpHostByAddress4(const in_addr &address, HostEntryLookup &lookup) {
  int lookupError = 0;
#if defined(__sun)
  return gethostbyaddr_r(reinterpret_cast<const char *>(&address), sizeof address, AF_INET,
                         &lookup.entry, lookup.workArea.data(),
                         static_cast<int>(lookup.workArea.size()), &lookupError);
#else
  hostent *result = nullptr;
  if (gethostbyaddr_r(&address, sizeof address, AF_INET, &lookup.entry, lookup.workArea.data(),
                      lookup.workArea.size(), &result, &lookupError) != 0) {
    return nullptr;
  }
  return result;
#endif
}

// Gives the caller both the getaddrinfo status and an owning pointer to the list. The list starts
// as null, so a lookup that sets nothing yields an empty pointer. Null hints accept any address
// family.
AddrInfoPtr lookUpAddresses(const char *node, const addrinfo *hints, int *status) {
  addrinfo *list = nullptr;
  *status = getaddrinfo(node, nullptr, hints, &list);
  return AddrInfoPtr(list);
}

// Copies at most maxlen - 1 characters of text into dst and terminates it;
// maxlen must be at least 1.
void copyCut(std::string_view text, char *dst, int maxlen) {
  // With maxlen 5, "localhost" becomes "loca". At maxlen 0 the subtraction would wrap and lift the
  // limit, hence the precondition.
  const size_t n = std::min(text.size(), static_cast<size_t>(maxlen) - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// Shared by the three reverse lookups. The minimum of 5 also meets what copyCut requires of
// maxlen.
bool reverseArgumentsValid(const char *addrstr, const char *hostname, int maxlen) {
  return addrstr != nullptr && hostname != nullptr && maxlen >= 5;
}

// Fills address in network byte order when text is numeric. inet_aton also takes short forms, so
// "127.1" counts as 127.0.0.1.
bool isNumericIpv4(const char *text, in_addr *address) {
#if defined(__sun)
  // Here 255.255.255.255 is not taken as numeric: it equals INADDR_NONE.
  address->s_addr = inet_addr(text);
  return address->s_addr != INADDR_NONE;
#else
  return inet_aton(text, address) != 0;
#endif
}

// Writes the host name of the first entry that getnameinfo can name into
// hostname; leaves hostname as it was when none can. The name goes through
// a work buffer so that a failed getnameinfo never leaves part of a name.
// No host name is longer than NI_MAXHOST - 1 characters, which bounds it.
void nameFirstAddress(const addrinfo *list, char *hostname, int maxlen) {
  // The work buffer is no larger than the caller's, so a name that would not fit makes getnameinfo
  // fail and the next entry is tried. A maxlen of 64 gives 64 bytes, and a very large one stops at
  // NI_MAXHOST.
  std::vector<char> name(std::min(static_cast<size_t>(maxlen), static_cast<size_t>(NI_MAXHOST)));
  for (const addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
    // With flags of 0, an address that has no name is given in numeric form and counts as a
    // success.
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, name.data(),
                    static_cast<socklen_t>(name.size()), nullptr, 0, 0) == 0) {
      copyCut(name.data(), hostname, maxlen);
      return;
    }
  }
}

// The text forms of getMyAddress need this much room at most.
constexpr size_t kAddressWorkSize = 128;

}  // namespace

extern "C" {

// Returns the IPv4 address in network byte order, or 0 when the name is null or cannot be
// resolved.
u_int hostname_to_ipaddr(const char *hostname) {
  if (hostname == nullptr) return 0;
  const in_addr_t numeric = inet_addr(hostname);
  if (numeric != INADDR_NONE) return numeric;

  HostEntryLookup lookup;
  const hostent *entry = lookUpHostByName(hostname, lookup);
  if (entry == nullptr) return 0;
  // The copy below takes exactly four bytes, so an entry with any other address length is turned
  // down first.
  if (entry->h_length != 4) {
    std::fprintf(stderr, "hostname_to_ipaddr: address of length %d\n", entry->h_length);
    return 0;
  }
  if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) return 0;
  u_int address;
  // The address is stored as plain bytes with no promise of alignment, so it is copied and not
  // read through a cast pointer.
  std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  return address;
}

// Returns 1 with the first IPv6 address found, -2 when retaddr is null or the lookup gives no
// list, and -1 when the list has no usable entry. *retaddr is written only on success.
int hostname_to_ipv6addr(const char *hostname, struct in6_addr *retaddr) {
  if (retaddr == nullptr) return -2;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // Naming one socket type and protocol keeps getaddrinfo from listing the same address once for
  // each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  int status = 0;
  const AddrInfoPtr list = lookUpAddresses(hostname, &hints, &status);
  if (!list) return -2;
  for (const addrinfo *entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET6 && entry->ai_addrlen == sizeof(sockaddr_in6)) {
      *retaddr = reinterpret_cast<const sockaddr_in6 *>(entry->ai_addr)->sin6_addr;
      return 1;
    }
  }
  return -1;
}

int convert_ipaddr(u_int ipaddr, char *ipaddrstr, int maxlen) {
  if (ipaddrstr == nullptr || maxlen < 8) return -1;
  in_addr address{};
  address.s_addr = ipaddr;
  char dotted[INET_ADDRSTRLEN];  // "255.255.255.255" + NUL
  if (inet_ntop(AF_INET, &address, dotted, sizeof dotted) == nullptr) return -1;
  copyCut(dotted, ipaddrstr, maxlen);
  return 1;
}

int convert_ipv6addr(const u_char *ipv6addr, char *ipv6str, int maxlen) {
  // 40: eight groups of four digits, seven colons, the terminator.
  if (ipv6addr == nullptr || ipv6str == nullptr || maxlen < 40) return -1;
  const u_char *b = ipv6addr;
  // Each group keeps its leading zeros and runs of zeros are not shortened, so the loopback
  // address ends in ":0001" after seven groups of "0000". The sixteen bytes are read in network
  // order.
  std::snprintf(ipv6str, static_cast<size_t>(maxlen),
                "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return 1;
}

// Finds an IPv4 address for addrstr, directly or by a forward lookup, then asks for the name of
// that address. For a name as input, the result can therefore be a different name.
int addressToHostname(const char *addrstr, char *hostname, int maxlen) {
  if (!reverseArgumentsValid(addrstr, hostname, maxlen)) return -1;
  // The input is stored first as the fallback answer. The later returns of 1 without a name leave
  // it in hostname.
  copyCut(addrstr, hostname, maxlen);

  in_addr address{};
  if (!isNumericIpv4(addrstr, &address)) {
    HostEntryLookup forward;
    const hostent *entry = lookUpHostByName(addrstr, forward);
    if (entry == nullptr) return 1;
    if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) return -1;
    if (entry->h_length < static_cast<int>(sizeof address)) return 1;
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  }

  HostEntryLookup reverse;
  const hostent *entry = lookUpHostByAddress4(address, reverse);
  if (entry == nullptr || entry->h_name == nullptr) return 1;
  copyCut(entry->h_name, hostname, maxlen);
  return 1;
}

// Uses getaddrinfo, so it handles IPv6 as well as IPv4. If the lookup fails the result is -1, with
// hostname already holding the input. If no entry can be named the input stays and the result is
// 1.
int ipAddrToHostname(const char *addrstr, char *hostname, int maxlen) {
  if (!reverseArgumentsValid(addrstr, hostname, maxlen)) return -1;
  copyCut(addrstr, hostname, maxlen);

  int status = 0;
  const AddrInfoPtr list = lookUpAddresses(addrstr, nullptr, &status);
  if (status != 0) return -1;
  nameFirstAddress(list.get(), hostname, maxlen);
  return 1;
}

int ipAddrToHostname2(const char *addrstr, char *hostname, int maxlen) {
  if (!reverseArgumentsValid(addrstr, hostname, maxlen)) return -1;
  copyCut(addrstr, hostname, maxlen);

  addrinfo numericHints{};
  // AI_NUMERICHOST makes this first attempt accept only numeric addresses, without a name lookup.
  // Success means addrstr is an address and needs a reverse lookup. Failure means it is tried as a
  // name below.
  numericHints.ai_flags = AI_CANONNAME | AI_NUMERICHOST;
  int status = 0;
  const AddrInfoPtr numericList = lookUpAddresses(addrstr, &numericHints, &status);
  if (status == 0) {
    nameFirstAddress(numericList.get(), hostname, maxlen);
    return 1;
  }

  addrinfo nameHints{};
  nameHints.ai_flags = AI_CANONNAME;
  const AddrInfoPtr nameList = lookUpAddresses(addrstr, &nameHints, &status);
  if (status != 0) return -1;
  // getaddrinfo puts the canonical name on the first entry only, so the rest of the list need not
  // be searched.
  if (nameList && nameList->ai_canonname != nullptr) {
    copyCut(nameList->ai_canonname, hostname, maxlen);
    return 1;
  }
  nameFirstAddress(nameList ? nameList.get() : numericList.get(), hostname, maxlen);
  return 1;
}

// Returns 4, 6, or 0 for null and for text that is neither. inet_pton wants all four decimal
// parts, so "127.1" gives 0 here although isNumericIpv4 can accept it.
int ipVersionOfAddress(const char *addrstr) {
  if (addrstr == nullptr) return 0;
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, addrstr, address) == 1) return 4;
  if (inet_pton(AF_INET6, addrstr, address) == 1) return 6;
  return 0;
}

// Writes the socket's local address and port and returns 6 or 4, or 0 on failure. The text ends in
// a newline and is cut if maxlen is too small.
int getMyAddress(int s, char *addrstr, int maxlen) {
  if (addrstr == nullptr || maxlen <= 0) return 0;
  // Cleared before anything can fail, so the later returns of 0 leave an empty string.
  addrstr[0] = '\0';
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&own), &ownLength) < 0) {
    std::perror("getMyAddress: getsockname failed");
    return 0;
  }
  char text[kAddressWorkSize];
  const auto size = static_cast<size_t>(maxlen);
  if (own.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&own);
    convert_ipv6addr(in6->sin6_addr.s6_addr, text, sizeof text);
    // The brackets keep the colons of the address apart from the one before the port. The work
    // buffer is larger than the 40 bytes convert_ipv6addr asks for.
    std::snprintf(addrstr, size, "[%s]:%d\n", text, ntohs(in6->sin6_port));
    return 6;
  }
  if (own.ss_family == AF_INET) {
    const auto *in4 = reinterpret_cast<const sockaddr_in *>(&own);
    convert_ipaddr(in4->sin_addr.s_addr, text, sizeof text);
    std::snprintf(addrstr, size, "%s:%d\n", text, ntohs(in4->sin_port));
    return 4;
  }
  return 0;
}

// Judges by the family of the socket's local address, so it works without a connection. A family
// other than these two, such as a Unix domain socket, is reported and gives 0.
int ipVersionOfSocket(int s) {
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&own), &ownLength) < 0) {
    std::perror("ipVersionOfSocket: getsockname failed");
    return 0;
  }
  if (own.ss_family == AF_INET6) return 6;
  if (own.ss_family == AF_INET) return 4;
  std::fprintf(stderr, "ipVersionOfSocket: unknown ip version %d\n", own.ss_family);
  return 0;
}

}  // extern "C"
