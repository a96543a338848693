// The service's virtual camera: a folder of JPEG pictures of the synthetic
// office pages, each with a thumbnail. It takes new pictures on command
// (telling of each new item by an event at its next synchronisation, as
// cameras do), deletes pictures, and transfers a picture's JFIF stream as it
// is stored.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/wia/WiaVirtualDevice.h"

struct TVLWiaCameraSettings {
  std::string Name = "Plentiscan Virtual Camera";
  std::string Id = "{PLENTISCAN-WIA-CAMERA}\\0000";
  int Pictures = 3;               // pictures on the card at start
  int CorruptPicture = 0;         // this picture (from 1) holds data libjpeg rejects; 0: none
  bool ReturnsTakenItem = false;  // the take-picture command hands out the new item
  bool AnnouncesNewItems = true;  // an item-created event follows a new picture
  double PictureDpi = 40;         // the pictures show a letter page at this resolution
};

class TVLWiaVirtualCamera final : public TVLWiaVirtualDevice {
 public:
  static std::shared_ptr<TVLWiaVirtualCamera> Create(const TVLWiaCameraSettings& settings = {});

  TVLWiaCameraSettings& Settings() { return fSettings; }
  // The folder holding the pictures.
  std::shared_ptr<TVLWiaVirtualItem> Folder();
  int PicturesTaken() const { return fTaken; }

  TVLWiaResult Command(TVLWiaVirtualItem& item, const TVLGuid& command, std::shared_ptr<IVLWiaItem>& out) override;
  TVLWiaResult Dialog(TVLWiaVirtualItem& item, void* parent, int32_t flags, int32_t intent,
                      std::vector<std::shared_ptr<IVLWiaItem>>& items) override;
  TVLWiaResult Delete(TVLWiaVirtualItem& item) override;
  TVLWiaResult Transfer(TVLWiaVirtualItem& item, const TVLWiaDataTransferInfo& info,
                        IVLWiaDataCallback& callback) override;

 protected:
  explicit TVLWiaVirtualCamera(const TVLWiaCameraSettings& settings);
  void BuildTree(TVLWiaVirtualItem& root) override;

 private:
  std::shared_ptr<TVLWiaVirtualItem> AddPicture(int number);

  TVLWiaCameraSettings fSettings;
  int fNextNumber = 1;
  int fTaken = 0;
  std::vector<std::string> fPendingCreated;  // announced at the next synchronisation
};
