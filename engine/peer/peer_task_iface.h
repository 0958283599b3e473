#pragma once
// What the peer side needs of the task that owns it, beside the data its
// components reach through their own interfaces (engine/data/peer_data.h):
// its peer managers, the transport, the task data lock, the select loop of
// the task thread, the torrent's identity and the one message it posts. The
// task root implements it; tests fake it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

class CConfigIni;
class CConnectMgr;
class CEncrypterMgr;
class CDownloadMgr;
class CUploadMgr;
class CChoker;
class CTrackerMgr;
class CHttpConnectMgr;
class link_listener;
class wire_listener;
class mini_log;
class mini_mutex;
class mini_select_loop;
class peer_transport;
class random_source;
namespace kavo {
class clock;
}

class IPeerTask {
public:
    virtual ~IPeerTask() = default;

    // The task's configuration; null until read.
    virtual CConfigIni* Config() = 0;

    // Peer components; null until built.
    virtual CConnectMgr* ConnectMgr() = 0;
    virtual CEncrypterMgr* EncrypterMgr() = 0;
    virtual CDownloadMgr* DownloadMgr() = 0;
    virtual CUploadMgr* UploadMgr() = 0;
    virtual CChoker* Choker() = 0;
    virtual CTrackerMgr* TrackerMgr() = 0;
    virtual CHttpConnectMgr* HttpConnectMgr() = 0;
    // The message layer and the connection manager as a connection reports
    // to them (the same objects as ConnectMgr() and EncrypterMgr()).
    virtual wire_listener* Messages() = 0;
    virtual link_listener* Links() = 0;

    virtual peer_transport& Transport() = 0;
    virtual random_source& Random() = 0;
    // Serialises peer data (transport threads) with the task thread's work
    // and the web-seed events.
    virtual mini_mutex& TaskDataLock() = 0;
    // The task thread's loop for tracker and web-seed sockets.
    virtual mini_select_loop* SelectLoop() = 0;

    // The torrent's info hash (read under the task root's data lock) and its
    // announce URLs (the torrent's list, then the main URL).
    virtual std::array<uint8_t, 20> InfoHash() = 0;
    virtual std::vector<std::wstring> AnnounceList() = 0;
    virtual int32_t PieceCount() = 0;
    virtual int32_t PieceLength() = 0;

    // {1888, 3, 0}: tracker peers are ready.
    virtual void PostTrackerPeers() = 0;
};
