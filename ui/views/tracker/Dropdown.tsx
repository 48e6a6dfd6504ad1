import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';

// A labelled select with its own list, so the list can show loading and empty states
// and report when it opens. Keyboard: Enter, Space or the arrows open it, the arrows
// move, Enter chooses, Escape closes.

export interface DropdownOption {
  value: number;
  label: string;
}

export interface DropdownProps {
  id: string;
  label: string;
  options: DropdownOption[];
  value: number | null;
  placeholder: string;
  disabled?: boolean;
  loading?: boolean;
  onChange: (value: number) => void;
  onOpenChange?: (id: string, open: boolean) => void;
  // Closes the list from outside (a start closes every open list first).
  closeSignal?: number;
}

export function Dropdown({
  id,
  label,
  options,
  value,
  placeholder,
  disabled = false,
  loading = false,
  onChange,
  onOpenChange,
  closeSignal = 0,
}: DropdownProps) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const listId = useId();
  const labelId = `${id}-label`;
  const selected = options.find((o) => o.value === value) ?? null;
  const unusable = disabled || loading;

  const openRef = useRef(false);
  const setOpenState = (next: boolean) => {
    if (openRef.current === next) return;
    openRef.current = next;
    setOpen(next);
    onOpenChange?.(id, next);
  };

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpenState(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (closeSignal > 0) setOpenState(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [closeSignal]);

  // A list that became unusable while open closes.
  const shown = open && !unusable;
  const list = useRef<HTMLUListElement>(null);
  // The form scrolls above the action bar: bring a list opened near its bottom into view.
  useEffect(() => {
    if (shown) list.current?.scrollIntoView?.({ block: 'nearest' });
  }, [shown]);
  useEffect(() => {
    if (open && unusable) setOpenState(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, unusable]);

  const openList = () => {
    if (unusable) return;
    const index = options.findIndex((o) => o.value === value);
    setActive(index >= 0 ? index : 0);
    setOpenState(true);
  };

  const choose = (option: DropdownOption) => {
    setOpenState(false);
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
      setOpenState(false);
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      setActive((i) => Math.min(options.length - 1, i + 1));
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setActive((i) => Math.max(0, i - 1));
    } else if (event.key === 'Home' || event.key === 'End') {
      event.preventDefault();
      setActive(event.key === 'Home' ? 0 : options.length - 1);
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      const option = options[active];
      if (option) choose(option);
    }
  };

  const optionId = (index: number) => `${id}-option-${index}`;

  return (
    <div className="field dropdown" ref={root}>
      <span className="field__label" id={labelId}>
        {label}
      </span>
      <button
        type="button"
        id={id}
        className={`input dropdown__field${loading ? ' dropdown__field--loading' : ''}`}
        aria-haspopup="listbox"
        aria-expanded={shown}
        aria-controls={shown ? listId : undefined}
        aria-labelledby={`${labelId} ${id}`}
        aria-activedescendant={shown && options[active] ? optionId(active) : undefined}
        disabled={disabled}
        aria-busy={loading || undefined}
        onClick={() => (shown ? setOpenState(false) : openList())}
        onKeyDown={onKeyDown}
      >
        <span className={`dropdown__value${selected && !loading ? '' : ' dropdown__value--placeholder'}`}>
          {selected && !loading ? selected.label : placeholder}
        </span>
        <svg className="dropdown__chevron" width="14" height="14" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
          <path d="M6 9l6 6 6-6" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      </button>
      {shown && (
        <ul ref={list} className="dropdown__list card" role="listbox" id={listId} aria-labelledby={labelId}>
          {options.length === 0 ? (
            <li className="dropdown__empty" role="presentation">
              No options available
            </li>
          ) : (
            options.map((option, index) => (
              <li
                key={option.value}
                id={optionId(index)}
                role="option"
                aria-selected={option.value === value}
                className={`dropdown__option${index === active ? ' dropdown__option--active' : ''}`}
                onMouseDown={(event) => event.preventDefault()}
                onMouseEnter={() => setActive(index)}
                onClick={() => choose(option)}
              >
                {option.label}
              </li>
            ))
          )}
        </ul>
      )}
    </div>
  );
}
