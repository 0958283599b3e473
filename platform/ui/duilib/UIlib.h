#pragma once
// The user-interface library: include this one header.
#include "platform/ui/duilib/UIActiveX.h"
#include "platform/ui/duilib/UIBase.h"
#include "platform/ui/duilib/UIContainer.h"
#include "platform/ui/duilib/UIControl.h"
#include "platform/ui/duilib/UIControls.h"
#include "platform/ui/duilib/UIDefine.h"
#include "platform/ui/duilib/UIDlgBuilder.h"
#include "platform/ui/duilib/UIList.h"
#include "platform/ui/duilib/UIManager.h"
#include "platform/ui/duilib/UIMarkup.h"
#include "platform/ui/duilib/UIRender.h"
