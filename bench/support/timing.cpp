/*
 * Implements callgrind sections by toggling collection, which must be off when a section starts;
 * sections therefore cannot nest, as an inner one would stop the counting.
 */
#include "support/timing.h"

#include <valgrind/callgrind.h>

#include <utility>

namespace bench {

bool UnderValgrind() { return RUNNING_ON_VALGRIND != 0; }

CallgrindSection::CallgrindSection(std::string label) : label_(std::move(label)), on_(UnderValgrind()) {
    if (!on_) return;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
}

CallgrindSection::~CallgrindSection() {
    if (!on_) return;
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label_.c_str());
}

}  // namespace bench
