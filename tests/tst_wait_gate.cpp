// How many server threads may wait on the object store at once: past the limit a request is refused at once, and a
// place is free again as soon as its holder is done.
#include "WaitGate.h"

#include <QTest>

#include <memory>
#include <vector>

class TestWaitGate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pastTheLimitIsRefusedAtOnceUntilAPlaceIsFree();
};

void TestWaitGate::pastTheLimitIsRefusedAtOnceUntilAPlaceIsFree()
{
    WaitGate gate(3);
    std::vector<std::unique_ptr<WaitGate::Pass>> inside;
    for (int i = 0; i < 3; ++i) {
        inside.emplace_back(new WaitGate::Pass(gate.enter())); // a pass is neither copied nor moved
        QVERIFY(*inside.back());
    }
    for (int i = 0; i < 5; ++i) // refusals take no place
        QVERIFY(!gate.enter());

    inside.pop_back();
    const WaitGate::Pass again = gate.enter();
    QVERIFY(again);
    QVERIFY(!gate.enter());
}

QTEST_GUILESS_MAIN(TestWaitGate)
#include "tst_wait_gate.moc"
