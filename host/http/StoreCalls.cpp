#include "http/StoreCalls.h"

#include "store/Store.h"

#include <memory>

namespace {
Answer busy()
{
    return Answer::unavailable({503, "图片存储繁忙，请稍后再试"});
}

// An answer to resume with; held, since an answer cannot be copied and a resumption must be.
Resumed answering(Answer answer)
{
    auto held = std::make_shared<Answer>(std::move(answer));
    return [held](Request&) { return std::optional<Answer>(std::move(*held)); };
}
} // namespace

StoreCalls::StoreCalls(const Store& store, WaitingWork& waits)
    : m_offThread(store.remote())
    , m_waits(waits)
{}

std::optional<Answer> StoreCalls::run(Request& request, std::function<Answer()> call)
{
    if (!m_offThread)
        return call();
    auto work = [call = std::move(call)] {
        try {
            return answering(call());
        } catch (...) {
            return answering(Answer::error({500, "存储失败"}));
        }
    };
    if (m_waits.suspend(WaitingWork::Pool::Store, request, std::move(work), answering(busy()))
        != WaitingWork::Started::Suspended)
        return busy();
    return std::nullopt;
}
