#pragma once

// The session record with all its sub-records and the cleaning-record validator.

#include "KestovyCore/Recording.hpp"
#include "KestovyCore/RecordingArtifacts.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyCore/RecordingMicCleanProcessingValidator.hpp"
