import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { systemScheduler, type Scheduler } from '../../foundation/timers';

// A compact list for one setting. It opens upwards when the window leaves too little room
// below and enough above, measured on opening, 100 ms later and on every resize.

export interface SettingOption {
  value: number;
  label: string;
}

export interface SettingSelectProps {
  id: string;
  labelledBy: string;
  options: SettingOption[];
  value: number | null;
  disabled?: boolean;
  onChange: (value: number) => void;
  scheduler?: Scheduler;
}

const ROOM_PX = 250;
const REMEASURE_MS = 100;

export function opensUpwards(spaceBelow: number, spaceAbove: number): boolean {
  return spaceBelow < ROOM_PX && spaceAbove > ROOM_PX;
}

export function SettingSelect({ id, labelledBy, options, value, disabled = false, onChange, scheduler = systemScheduler }: SettingSelectProps) {
  const [open, setOpen] = useState(false);
  const [upwards, setUpwards] = useState(false);
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const listId = useId();
  const selected = options.find((o) => o.value === value) ?? null;
  const shown = open && !disabled;

  useEffect(() => {
    if (!shown) return undefined;
    const measure = () => {
      const rect = button.current?.getBoundingClientRect();
      if (!rect) return;
      setUpwards(opensUpwards(window.innerHeight - rect.bottom, rect.top));
    };
    measure();
    const again = scheduler.setTimeout(measure, REMEASURE_MS);
    const onDown = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    window.addEventListener('resize', measure);
    document.addEventListener('mousedown', onDown);
    return () => {
      scheduler.clearTimeout(again);
      window.removeEventListener('resize', measure);
      document.removeEventListener('mousedown', onDown);
    };
  }, [shown, scheduler]);

  const openList = () => {
    if (disabled) return;
    const index = options.findIndex((o) => o.value === value);
    setActive(index >= 0 ? index : 0);
    setOpen(true);
  };

  const choose = (option: SettingOption) => {
    setOpen(false);
    onChange(option.value);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (!shown) {
      if (['Enter', ' ', 'ArrowDown', 'ArrowUp'].includes(event.key)) {
        event.preventDefault();
        openList();
      }
      return;
    }
    if (event.key === 'Escape' || event.key === 'Tab') {
      if (event.key === 'Escape') event.preventDefault();
      setOpen(false);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      setActive((i) => Math.max(0, Math.min(options.length - 1, i + (event.key === 'ArrowDown' ? 1 : -1))));
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      const option = options[active];
      if (option) choose(option);
    }
  };

  return (
    <div className="setting-select" ref={root}>
      <button
        type="button"
        id={id}
        ref={button}
        className="setting-select__field"
        aria-haspopup="listbox"
        aria-expanded={shown}
        aria-controls={shown ? listId : undefined}
        aria-labelledby={`${labelledBy} ${id}`}
        disabled={disabled}
        onClick={() => (shown ? setOpen(false) : openList())}
        onKeyDown={onKeyDown}
      >
        <span className={selected ? undefined : 'setting-select__placeholder'}>{selected ? selected.label : 'Select an option'}</span>
        <svg width="12" height="12" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
          <path d="M6 9l6 6 6-6" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      </button>
      {shown && (
        <ul
          className={`setting-select__list${upwards ? ' setting-select__list--up' : ''}`}
          role="listbox"
          id={listId}
          aria-labelledby={labelledBy}
          data-placement={upwards ? 'up' : 'down'}
        >
          {options.map((option, index) => (
            <li
              key={option.value}
              role="option"
              aria-selected={option.value === value}
              className={`setting-select__option${index === active ? ' setting-select__option--active' : ''}`}
              onMouseDown={(event) => event.preventDefault()}
              onMouseEnter={() => setActive(index)}
              onClick={() => choose(option)}
            >
              {option.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
