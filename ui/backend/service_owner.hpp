#pragma once
// Owns a ControllerService for a scope: however the scope is left, the service is closed
// (its worker stopped within a bounded wait, its device disconnected) when the owner goes.

#include <memory>
#include <utility>

#include "ui/backend/controller_service.hpp"

namespace lumivane {

class ServiceOwner {
 public:
  explicit ServiceOwner(std::shared_ptr<ControllerService> service) noexcept : service_(std::move(service)) {}
  ServiceOwner(ServiceOwner&&) noexcept = default;
  ServiceOwner& operator=(ServiceOwner&&) = delete;
  ServiceOwner(const ServiceOwner&) = delete;
  ServiceOwner& operator=(const ServiceOwner&) = delete;
  ~ServiceOwner() { close(); }

  // Closes the service before the scope ends; later calls do nothing.
  void close() noexcept {
    if (!service_) return;
    try {
      service_->close();
    } catch (...) {
      // Nobody is left to tell: the process or the test is ending with the service.
    }
  }

  const std::shared_ptr<ControllerService>& get() const noexcept { return service_; }
  ControllerService* operator->() const noexcept { return service_.get(); }
  ControllerService& operator*() const noexcept { return *service_; }

 private:
  std::shared_ptr<ControllerService> service_;
};

}  // namespace lumivane
