// The agent's version, sent to the cloud with the heartbeat and the update
// check and shown when a program starts.
#pragma once

namespace veltrane {

inline constexpr const char* kVersaoAgente = "0.2.45";

}  // namespace veltrane
