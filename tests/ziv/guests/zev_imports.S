// The import slots of zevIVUrud.dll's decorated exports, which C cannot
// name: each word below holds the address of one slot.
  .section .rdata,"dr"
  .globl _zev_create_instance_slot
_zev_create_instance_slot:
  .long "__imp_?createInstance@ozMetaObject@Core@Fen@@QBEPAVozObject@23@PAVozMemoryPool@23@@Z"
  .globl _zev_register_slot
_zev_register_slot:
  .long "__imp_?ozZivRegister@Core@Fen@@YAPAV__internalFunctionList@12@_NPAPAVozMetaObject@12@P6APAV312@XZP6APAV412@XZ3PBDHP6APAXXZP6AXXZ6PAP6AXXZ@Z"
