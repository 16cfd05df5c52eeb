#include "document/gui_controller_base.h"

GuiEventTexts& gui_event_texts() {
    thread_local GuiEventTexts texts;
    return texts;
}

GuiControllerBase* GuiControllerBase::Default() {
    // Never destroyed: documents in static objects may still point to it
    // while they are torn down.
    static GuiControllerBase* instance = new GuiControllerBase;
    return instance;
}
