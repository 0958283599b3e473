#pragma once
// A process-wide list of receivers that one call can reach all at once:
// the open menus register here, and any of them can close all menus, or
// only those opened below a given window, with one broadcast.
//
// A broadcast works on a snapshot of the list and skips receivers that
// left meanwhile, so a receiver may close (and leave, or be deleted)
// from inside its Receive. A receiver leaves every observer when it is
// destroyed. User-interface thread only: the list is not locked.
#include <algorithm>
#include <vector>

template <class ReturnT, class ParamT>
class ReceiverImpl;

template <class ReturnT, class ParamT>
class ObserverImpl {
public:
    using receiver = ReceiverImpl<ReturnT, ParamT>;

    ObserverImpl() = default;
    ObserverImpl(const ObserverImpl&) = delete;
    ObserverImpl& operator=(const ObserverImpl&) = delete;
    virtual ~ObserverImpl() {
        for (receiver* r : std::vector<receiver*>(receivers_)) r->ForgetObserver(this);
    }

    // Appends `r` (once) and registers this observer with it.
    virtual void AddReceiver(receiver* r) {
        if (r == nullptr || Contains(r)) return;
        receivers_.push_back(r);
        r->AddObserver(this);
    }
    virtual void RemoveReceiver(receiver* r) {
        auto it = std::find(receivers_.begin(), receivers_.end(), r);
        if (it != receivers_.end()) receivers_.erase(it);
    }
    // To every receiver, first to last; the last answer.
    virtual ReturnT Broadcast(ParamT param) { return Send(param, false); }
    // Last to first (newest menus first).
    virtual ReturnT RBroadcast(ParamT param) { return Send(param, true); }
    virtual ReturnT Notify(ParamT param) { return Broadcast(param); }

    bool Contains(const receiver* r) const {
        return std::find(receivers_.begin(), receivers_.end(), r) != receivers_.end();
    }
    const std::vector<receiver*>& Receivers() const { return receivers_; }

private:
    ReturnT Send(ParamT param, bool reverse) {
        std::vector<receiver*> snapshot(receivers_);
        if (reverse) std::reverse(snapshot.begin(), snapshot.end());
        ReturnT last{};
        for (receiver* r : snapshot) {
            if (Contains(r)) last = r->Receive(param);
        }
        return last;
    }

    std::vector<receiver*> receivers_;
};

template <class ReturnT, class ParamT>
class ReceiverImpl {
public:
    using observer = ObserverImpl<ReturnT, ParamT>;

    ReceiverImpl() = default;
    ReceiverImpl(const ReceiverImpl&) = delete;
    ReceiverImpl& operator=(const ReceiverImpl&) = delete;
    // This class's own: a subclass is already gone when it runs.
    virtual ~ReceiverImpl() { ReceiverImpl::RemoveObserver(); }

    virtual void AddObserver(observer* o) {
        if (o != nullptr && std::find(observers_.begin(), observers_.end(), o) == observers_.end()) {
            observers_.push_back(o);
        }
    }
    // Leaves every observer it is registered with.
    virtual void RemoveObserver() {
        std::vector<observer*> all;
        all.swap(observers_);
        for (observer* o : all) o->RemoveReceiver(this);
    }
    virtual ReturnT Receive(ParamT) { return ReturnT{}; }
    virtual ReturnT Respond(ParamT, observer*) { return ReturnT{}; }

private:
    friend observer;
    void ForgetObserver(observer* o) {
        observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
    }

    std::vector<observer*> observers_;
};
