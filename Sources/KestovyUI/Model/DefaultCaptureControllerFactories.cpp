#include "KestovyUI/Model/DefaultCaptureControllerFactories.hpp"

#include "KestovyRecordingCapture/FallbackMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/MicCleanArtifactJob.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureController.hpp"
#include "KestovyRecordingCapture/ReferenceSubtractionMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureController.hpp"
#include "KestovyRecordingCapture/SystemAudioWithMicrophoneCaptureController.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3MicCleanProcessor.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace kestovy {

WebRTCAEC3ProcessingPolicy DefaultCaptureControllerFactories::webRTCAEC3Policy() {
    return {48000, 60, 30, 30, 262144, true, 0.25, 1000, 20, 0.08, 0.05, 0.002, 0.7, 15, 4, true, 20, 500, 2};
}

MicCleanProcessingPolicy DefaultCaptureControllerFactories::referenceSubtractionPolicy() {
    return {0.25, 1000, 20, 0.03, 1.5};
}

MicCleanEchoDetectionPolicy DefaultCaptureControllerFactories::echoDetectionPolicy() {
    return {0.25, 1000, 20, 0.08, 0.05, 0.002, 4, 0.75};
}

std::shared_ptr<const MicCleanProcessing> DefaultCaptureControllerFactories::makeMicCleanProcessor() {
    return std::make_shared<FallbackMicCleanProcessor>(
        std::make_shared<WebRTCAEC3MicCleanProcessor>(webRTCAEC3Policy()),
        std::make_shared<ReferenceSubtractionMicCleanProcessor>(referenceSubtractionPolicy()),
        fallbackMaximumPeakByteCount);
}

std::shared_ptr<const MicCleanEchoDetector> DefaultCaptureControllerFactories::makeEchoDetector() {
    return std::make_shared<MicCleanEchoDetector>(echoDetectionPolicy());
}

DefaultCaptureControllerFactories::DefaultCaptureControllerFactories(Services services)
    : services_(std::make_shared<const Services>(std::move(services))) {
    if (!services_->microphonePermissionProvider || !services_->systemAudioReadinessProvider) {
        throw std::invalid_argument("capture factories need a microphone permission and a system-audio readiness provider");
    }
}

MicrophoneCaptureControllerFactory DefaultCaptureControllerFactories::microphone() const {
    return [services = services_](RecordingMicProcessingMode mode) -> std::shared_ptr<CaptureController> {
        return std::make_shared<MicrophoneCaptureController>(services->microphonePermissionProvider,
                                                             std::string(micRelativeAudioPath), mode,
                                                             services->microphoneSessionFactory, services->dateProvider);
    };
}

SystemAudioOnlyCaptureControllerFactory DefaultCaptureControllerFactories::systemAudioOnly() const {
    return [services = services_]() -> std::shared_ptr<CaptureController> {
        return std::make_shared<SystemAudioCaptureController>(services->systemAudioReadinessProvider,
                                                              std::string(speakerRelativeAudioPath),
                                                              services->systemAudioSessionFactory, services->dateProvider);
    };
}

MicrophoneCaptureControllerFactory DefaultCaptureControllerFactories::systemAudio() const {
    return [services = services_](RecordingMicProcessingMode mode) -> std::shared_ptr<CaptureController> {
        SystemAudioWithMicrophoneCaptureController::Configuration configuration;
        configuration.systemAudioReadinessProvider = services->systemAudioReadinessProvider;
        configuration.microphonePermissionProvider = services->microphonePermissionProvider;
        configuration.systemAudioSessionFactory = services->systemAudioSessionFactory;
        configuration.microphoneSessionFactory = services->microphoneSessionFactory;
        configuration.micProcessingMode = mode;
        configuration.speakerRelativeAudioPath = std::string(speakerRelativeAudioPath);
        configuration.micRelativeAudioPath = std::string(micRelativeAudioPath);
        configuration.micCleanRelativeAudioPath = std::string(micCleanRelativeAudioPath);
        MicCleanArtifactJobConfiguration job;
        job.mode = mode;
        job.micCleanRelativeAudioPath = std::string(micCleanRelativeAudioPath);
        job.processor = makeMicCleanProcessor();
        job.detector = makeEchoDetector();
        job.dateProvider = services->dateProvider;
        job.memoryLimitByteCount = fallbackMaximumPeakByteCount;
        configuration.micCleanJob = makeMicCleanArtifactJob(std::move(job));
        configuration.dateProvider = services->dateProvider;
        return std::make_shared<SystemAudioWithMicrophoneCaptureController>(std::move(configuration));
    };
}

void DefaultCaptureControllerFactories::install(AppModelDependencies& dependencies) const {
    dependencies.microphoneCaptureControllerFactory = microphone();
    dependencies.systemAudioOnlyCaptureControllerFactory = systemAudioOnly();
    dependencies.systemAudioCaptureControllerFactory = systemAudio();
}

}  // namespace kestovy
