#pragma once

class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// The user administration routes. USERS with its cache and login_users are
// kept in step: a route changes login_users only after the database took the
// change. "admin" can be re-keyed but neither created nor deleted. All but
// "/user/stats/traffic" need the admin session.

void handle_user_list(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_user_create(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
// Also ends every session of the deleted user.
void handle_user_delete(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
// Also ends every session of that user but the caller's.
void handle_user_password(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
// Accepted and answered; no traffic figure is kept.
void handle_user_stats_traffic(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_user_stats_traffic_reset(xSSLSocket& socket, xHttpRequest& request,
                                     xHttpResponse& response);
