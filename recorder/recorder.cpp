#include "recorder/recorder.h"

namespace audiocmd::recorder {

Error record_init(int, std::uint32_t, int) { return success(); }
Error start_record() { return success(); }
Error stop_and_save(const char*) { return success(); }

}  // namespace audiocmd::recorder
