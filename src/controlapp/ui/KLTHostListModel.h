// The host list as a Qt item model: one row per host, and under each host one tray row that
// carries its SSH user name. It holds snapshots only (KLTHostSnapshot) and is fed whole lists on
// the main loop. A new list is matched to the rows by each host's uuid: hosts that went are removed,
// newcomers inserted, moved ones moved, and the rest updated in place, so the view keeps its
// selection, its current row, its open hosts and an edit under way for every host still listed
// (each pull from the daemon brings new host items for the same hosts).
#pragma once

#include <QAbstractItemModel>

#include <optional>
#include <vector>

#include "controlapp/ui/KLTHostSnapshot.h"

namespace kl {

class KLTHostListModel final : public QAbstractItemModel {
public:
    enum class Kind { Host, Tray };
    enum Role {
        KindRole = Qt::UserRole + 1,
        ModelNameRole,
        StateTextRole,
        ConnectingRole,
        ConnectedRole,
        UsableRole,
        ShowsConnectButtonRole,
        IDeviceRole,
    };

    explicit KLTHostListModel(QObject* parent = nullptr);

    void setHosts(std::vector<KLTHostSnapshot> hosts);
    const std::vector<KLTHostSnapshot>& hosts() const { return hosts_; }
    // The host a row belongs to (a tray row's parent host); null for an invalid index.
    const KLTHostSnapshot* hostAt(const QModelIndex& index) const;
    static Kind kindOf(const QModelIndex& index);
    QModelIndex indexOfHost(const std::string& uuid) const;
    // The words that stand for a host's tunnel state.
    static QString stateText(const KLTHostSnapshot& host);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // A tray row's edit role is the SSH user name: setting it tells the nested host item.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    static constexpr quintptr kHostRow = 0;
    // A tray row's internal id names its host by a key of the host's own rather than by the
    // host's row, which insertions and removals above it change: the view's persistent indexes
    // of a tray row (selection, current row, editor) keep finding it.
    std::optional<size_t> rowOfKey(quintptr key) const;
    void removeHost(size_t row);
    void insertHost(size_t row, KLTHostSnapshot host);
    void moveHost(size_t from, size_t to);
    void updateHost(size_t row, KLTHostSnapshot host);

    std::vector<KLTHostSnapshot> hosts_;
    std::vector<quintptr> keys_;  // by row, each never used for another host
    quintptr nextKey_ = 1;
};

}  // namespace kl
