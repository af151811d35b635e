// Stateless socket operations for IPv4 and IPv6, TCP and UDP.
//
// Addresses and ports are in network byte order wherever they cross this
// interface and are never converted here. The library never closes a
// descriptor: the caller owns every descriptor, also after a failure.
#ifndef TARN_PROTOCOL_SOCKLIB_H
#define TARN_PROTOCOL_SOCKLIB_H

#include <netinet/in.h>

#include "tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

// Socket creation: the new descriptor, or -1.
int get_udp_socket(void);
int get_udp6_socket(void);
int get_tcp_socket(void);
int get_tcp6_socket(void);

// Binding: bind's result (0, or -1 with errno). A failed SO_REUSEADDR is
// reported and the bind still attempted.
int bind_udp_socket(int s, u_int ipaddr, u_short port, int reuseaddr);
int bind_udp6_socket(int s, struct in6_addr ipaddr, u_short port, int reuseaddr);
int bind_tcp_socket(int s, u_int ipaddr, u_short port, int reuseaddr);
int bind_tcp6_socket(int s, struct in6_addr ipaddr, u_short port, int reuseaddr);

// Plain connect: connect's result (0, or -1 with errno).
int connect_tcp_socket(int s, u_int ipaddr, u_short port);
int connect_tcp6_socket(int s, struct in6_addr ipaddr, u_short port);
int connect_udp_socket(int s, u_int ipaddr, u_short port);
int connect_udp6_socket(int s, struct in6_addr ipaddr, u_short port);

// Connect with a time-out in seconds: 1 when connected (socket left
// blocking), -1 on failure or time-out (socket left non-blocking and open).
int connect_tcp_socket_timeout(int s, u_int ipaddr, u_short port, int timeout);
int connect_tcp6_socket_timeout(int s, struct in6_addr ipaddr, u_short port, int timeout);

int listen_for_tcp_connection(int s, int backlog);
int listen_for_tcp6_connection(int s, int backlog);
// connection_pending: 0 when timeout seconds pass with nothing to accept,
// else 1 (a failed wait included).
int connection_pending(int s, int timeout);
// Accept: the new descriptor with the peer's address and port, or -1.
int accept_tcp_connection_request(int s, u_int *ipaddr, u_short *port);
int accept_tcp6_connection_request(int s, struct in6_addr *ipaddr, u_short *port);

// Names and addresses.
u_int hostname_to_ipaddr(const char *hostname);
int hostname_to_ipv6addr(const char *hostname, struct in6_addr *retaddr);
int convert_ipaddr(u_int ipaddr, char *ipaddrstr, int maxlen);
int convert_ipv6addr(const u_char *ipv6addr, char *ipv6str, int maxlen);
int addressToHostname(const char *addrstr, char *hostname, int maxlen);
int ipAddrToHostname(const char *addrstr, char *hostname, int maxlen);
int ipAddrToHostname2(const char *addrstr, char *hostname, int maxlen);
int ipVersionOfAddress(const char *addrstr);
int getMyAddress(int s, char *addrstr, int maxlen);
int ipVersionOfSocket(int s);

// Socket I/O and options.
int read_upto_X_bytes(int s, u_char *buf, int X, int maxlen);
int bytes_at_socket(int s);
int set_tcp_no_delay(int s);
int set_socket_buffer_sizes(int s, int recvsize, int sendsize);
int get_socket_buffer_sizes(int s, int *recvsize, int *sendsize);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // TARN_PROTOCOL_SOCKLIB_H
