#pragma once

// The TLS server's time limits (see ssl_server.h), in milliseconds.

#include <cstdint>

#include "net/user_sessions.h"

// Time a new connection has for its TLS handshake and its first head.
constexpr int kHandshakeTimeoutMs = 30 * 1000;
// Time a request head has from its first byte: well under the handshake's,
// since a head is small and sent at once.
constexpr int kRequestHeadTimeoutMs = 10 * 1000;
// A head's pace window: each brings kMinBodyRate bytes a second at least,
// or the head's end.
constexpr int kHeadPaceMs = 5 * 1000;
// Longest pause within a body, and in the peer's taking of a reply.
constexpr int kBodyGapTimeoutMs = 30 * 1000;
// Time the body of a route that needs no session has from the head's end.
constexpr int kOpenBodyTimeoutMs = 30 * 1000;
// Bytes a second that every body must keep up, averaged over its gap window.
constexpr int kMinBodyRate = 1024;
// While others wait for the room it holds the most of beyond its share, a
// body or reply is judged over windows this long at kSqueezeRateFactor
// times the minimum rate (or must bring the rest of it): holding room
// costs as much as using it.
constexpr int kSqueezeWindowMs = 2 * 1000;
constexpr int kSqueezeRateFactor = 4;
// A kept-alive connection idle this long has outlived every session on it.
constexpr int kIdleConnectionTimeoutMs = static_cast<int>(kSessionLifetimeSeconds) * 1000;
// A request waits this long in the queue for a worker at most.
constexpr int kQueueWaitMs = 10 * 1000;
// A parked request waits this long at most for what it waits for: long
// enough for the load of a large document, after which it is answered 503.
constexpr int kParkWaitMs = 60 * 1000;
// How long Stop lets requests in progress finish.
constexpr int kStopGraceMs = 10 * 1000;
// How often the loops look at deadlines.
constexpr int kSweepMs = 200;

// The server's time limits (the constants above); tests shorten them.
struct ServerTimeouts {
    int handshake_ms = kHandshakeTimeoutMs;  // handshake and first head
    int idle_ms = kIdleConnectionTimeoutMs;
    int head_ms = kRequestHeadTimeoutMs;
    int head_pace_ms = kHeadPaceMs;
    int body_gap_ms = kBodyGapTimeoutMs;
    int open_body_ms = kOpenBodyTimeoutMs;
    int queue_wait_ms = kQueueWaitMs;
    int park_wait_ms = kParkWaitMs;
    int stop_grace_ms = kStopGraceMs;
    int min_body_rate = kMinBodyRate;  // bytes a second, of bodies and heads
    int squeeze_ms = kSqueezeWindowMs;
};
