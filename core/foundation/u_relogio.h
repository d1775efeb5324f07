// The agent's clock. Every routine that stamps or ages something asks Agora(),
// so tests can put the whole agent at a chosen moment (midnight, 15 minutes
// later) without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace veltrane {

using TMomento = std::chrono::system_clock::time_point;

// The current moment: the system clock, or the clock set by DefinirRelogio.
TMomento Agora();

// Replaces the clock for the whole process; an empty function restores the
// system clock. For tests; not thread-safe.
void DefinirRelogio(std::function<TMomento()> relogio);

// The moment in local time as "yyyy-mm-dd hh:nn:ss" (19 characters, 24-hour).
std::string FormatarMomento(TMomento momento);

// The local date of the moment as "yyyymmdd".
std::string FormatarData(TMomento momento);

}  // namespace veltrane
