#pragma once

// The session documents: transcript.json and summary.json.

#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
