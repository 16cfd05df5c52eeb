/*
 * Creates the REST client on first use and tracks list refills, so that IsBusy can tell when one
 * is still running.
 */
#include "admin/admin_session.h"

#include <cassert>

#include "admin/message_box.h"
#include "admin/server_trust.h"
#include "admin/settings.h"
#include "admin/sync_client_admin.h"

AdminSession::AdminSession() = default;

// Defined here, where the types behind the unique_ptr members are complete.
AdminSession::~AdminSession() = default;

SyncClientAdmin& AdminSession::MakeClient() {
    if (client_ == nullptr) {
        trust_ = std::make_unique<ServerTrust>(admin_settings());
        // Takes window_ as it is now, so SetWindow has to come before the first call.
        client_ = std::make_unique<SyncClientAdmin>(*trust_, confirm_server_certificate, window_);
    }
    return *client_;
}

void AdminSession::EndRefresh(bool users, time_t now) {
    assert(refreshing_ > 0 && "EndRefresh without its BeginRefresh");
    --refreshing_;
    (users ? users_refresh_time_ : documents_refresh_time_) = now;
}

bool AdminSession::IsBusy() const {
    return refreshing_ > 0 || (client_ != nullptr && client_->IsBusy());
}
