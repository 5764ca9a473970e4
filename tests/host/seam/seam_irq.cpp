// Host stand-in state for interrupt masking.
unsigned long seam_irq_flag = 1;
