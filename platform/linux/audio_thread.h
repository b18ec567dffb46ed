// SPDX-License-Identifier: MIT
// The audio thread of a capture device: the one owner of its PCM, from the open to the close. It
// opens "default" in kDefaultPcmFormat and answers that first request (already set in the link),
// then serves the device's requests and, while capturing, reads the PCM into the link's ring,
// waking when the PCM has data or when the device asks something of it.
#pragma once

#include <memory>

#include "audio_link.h"

namespace audiocmd::platform {

// The thread's body; returns once the device asked it to close, or gave it up.
void run_audio_thread(std::shared_ptr<AudioLink> link) noexcept;

}  // namespace audiocmd::platform
