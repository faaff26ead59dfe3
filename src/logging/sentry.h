// The error-report collector's transport: events sent over HTTP in the
// envelope format of the Sentry protocol, authenticated by the endpoint's
// public key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "logging/capture.h"

namespace logging {

// An endpoint "<scheme>://<public key>[:<secret>]@<host>[:<port>]/[<path>/]<project>",
// with scheme http or https and a decimal project number.
struct DSN {
  std::string publicKey;
  std::string secretKey;
  std::string envelopeURL;  // "<scheme>://<host>[:<port>][/<path>]/api/<project>/envelope/"
};

// The errors name what is wrong, never the endpoint's text (it holds the key).
common::Result<DSN> ParseDSN(std::string_view dsn);

// Posts each event as an envelope, giving up after the delivery's time-out.
// A failed delivery is dropped: there is nowhere left to report it.
std::unique_ptr<Delivery> NewSentryDelivery(DSN dsn, std::string release);

}  // namespace logging
