#include "app/request_controller.h"

#include <QMetaObject>
#include <utility>

RequestController::RequestController(ChatSession& session, MonitorFacility& monitors, QObject* parent)
    : QObject(parent), session_(session), monitors_(monitors) {
    // Queued behind everything the request reported, and after the runner is free for the next one.
    connect(&runner_, &RequestRunner::finished, this,
            [this](bool key_used) { emit outcome(outcome::Finished{key_used}); });
}

bool RequestController::start(std::string sentence, CommandType command_type, Settings settings,
                              std::vector<ScreenPlace> screens) {
    return runner_.start([this, sentence = std::move(sentence), command_type, settings = std::move(settings),
                          screens = std::move(screens)](std::stop_token stop) mutable {
        const OutcomeSink report = [this](Outcome happened) {
            QMetaObject::invokeMethod(
                this, [this, happened = std::move(happened)] { emit outcome(happened); },
                Qt::QueuedConnection);
        };
        RequestContext context{std::move(settings), command_type, session_, monitors_,
                               chat_history_,       report,       stop,     std::move(screens)};
        return run_request(context, sentence);
    });
}
